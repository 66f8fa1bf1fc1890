#pragma once

#include "widgets/paint_cache.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velmar {

class AppContext;
class LoginPageState;

// Draws the captcha: our own rendering of its text when it has a <text>
// element, the SVG picture otherwise. Clicking asks for a new one.
class CaptchaPreview : public QWidget {
    Q_OBJECT
public:
    explicit CaptchaPreview(QWidget* parent = nullptr);
    void setSvg(const QString& svg, const QString& plainText);
    bool drawsText() const { return !m_plain.isEmpty(); }
    // How many times the picture has been drawn (for tests).
    int picturesDrawn() const { return m_pictures; }

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    void drawPicture(QPainter& p);

    QString m_svg;
    QString m_plain;
    PaintCache m_picture;
    int m_pictures = 0;
};

class LoginPage : public QWidget {
    Q_OBJECT
public:
    explicit LoginPage(AppContext& ctx, QWidget* parent = nullptr);
    LoginPageState* state() const { return m_state; }

    // For tests and screenshots.
    QLineEdit* usernameInput() const { return m_username; }
    QLineEdit* passwordInput() const { return m_password; }
    QLineEdit* captchaInput() const { return m_captcha; }
    QPushButton* signInButton() const { return m_button; }
    QLabel* errorBox() const { return m_errorBox; }
    CaptchaPreview* captchaPreview() const { return m_preview; }
    QWidget* captchaRow() const { return m_captchaRow; }

private:
    void render();
    void doLogin();

    LoginPageState* m_state;
    QLineEdit* m_username;
    QLineEdit* m_password;
    QLineEdit* m_captcha;
    QPushButton* m_button;
    QLabel* m_errorBox;
    QWidget* m_errorSpacer;
    QWidget* m_captchaRow;
    QWidget* m_captchaSpacer;
    CaptchaPreview* m_preview;
};

} // namespace velmar
