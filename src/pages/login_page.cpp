/*
 * Shows the sign-in form and draws its captcha. LoginPage lays out a column of logo, title, error
 * box, username, password, captcha row and button, sends every submission to LoginPageState, and
 * redraws itself from that state whenever the state signals a change. CaptchaPreview keeps the
 * current captcha's SVG and plain text. It draws either the text over decoy strokes, or the SVG
 * picture, or a refresh icon when neither can be shown, and it caches that picture until the
 * captcha changes. The captcha row stays hidden until the state holds an SVG.
 */
#include "pages/login_page.h"

#include "app/app_context.h"
#include "states/login_page_state.h"
#include "theme/app_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace velmar {

namespace {
// Colours of the self-drawn captcha: they exist only on this picture.
constexpr QRgb kCaptchaPaper = 0xFFF8F8F8;
constexpr QRgb kCaptchaInk = 0xFF222222;
// One straight stroke across the captcha text: its length, colour, rotation in radians, and where
// its centre sits in the box. Each alignment runs from -1 (left or top) to 1 (right or bottom).
struct DecoyLine {
    qreal width;
    QRgb colour;
    qreal angle;
    qreal ax;
    qreal ay;
};
// Drawn before the text, so the glyphs always lie on top of these strokes.
constexpr DecoyLine kDecoys[] = {
    {70, 0xFF444444, -0.12, -0.72, 0.3},
    {86, 0xFF0055AA, 0.18, 0.62, -0.08},
    {72, 0xFFAA0000, -0.1, 0.32, -0.26},
};
// Fixed widget size. kPaperInset narrows the box that holds the text and strokes by 10 on each
// side, so a 116-wide preview lays them out in 96.
constexpr int kPreviewW = 116;
constexpr int kPreviewH = 42;
constexpr int kPaperInset = 10;

// Position of a child of size `size` aligned at (ax, ay) in `box` (-1..1 each).
QPointF alignedCentre(const QRectF& box, QSizeF size, qreal ax, qreal ay)
{
    // The free room (box minus child) is scaled by (1 + a) / 2, and the child's half-size is added
    // back to give its centre. Example: a box starting at x 10, 96 wide, with a child 70 wide: ax
    // -1 gives a centre of 45 (flush left), 0 gives 58, and 1 gives 71 (flush right).
    const qreal x = box.left() + (box.width() - size.width()) / 2 * (1 + ax) + size.width() / 2;
    const qreal y = box.top() + (box.height() - size.height()) / 2 * (1 + ay) + size.height() / 2;
    return {x, y};
}

void drawRefreshIcon(QPainter& p, QPointF c, qreal size, const QColor& colour)
{
    // The stroke width scales with the icon: 2 for the size 18 used below.
    QPen pen(colour, size / 9);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const qreal r = size * 0.32;
    // Qt arc angles are in sixteenths of a degree. The ring starts at 60° and runs 280°
    // counter-clockwise, which leaves an 80° gap at the top right.
    p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 60 * 16, 280 * 16);
    QPainterPath head;
    // The arrowhead sits on the arc's start point, 60° round the circle (0.5 and about 0.87 of the
    // radius), with y growing downwards.
    const QPointF tip(c.x() + r * 0.5, c.y() - r * 0.87);
    head.moveTo(tip + QPointF(-size * 0.05, -size * 0.14));
    head.lineTo(tip + QPointF(size * 0.14, 0));
    head.lineTo(tip + QPointF(-size * 0.02, size * 0.13));
    p.drawPath(head);
}

QLineEdit* makeInput(const QString& hint, QWidget* parent)
{
    auto* e = new QLineEdit(parent);
    e->setPlaceholderText(hint);
    e->setMinimumHeight(44);
    e->setFont(theme::font(14));
    return e;
}
} // namespace

CaptchaPreview::CaptchaPreview(QWidget* parent) : QWidget(parent)
{
    setFixedSize(kPreviewW, kPreviewH);
    setCursor(Qt::PointingHandCursor);
}

void CaptchaPreview::setSvg(const QString& svg, const QString& plainText)
{
    // The page renders on every state change (the button's loading text too):
    // an unchanged captcha is neither drawn again nor repainted.
    if (svg == m_svg && plainText == m_plain)
        return;
    m_svg = svg;
    m_plain = plainText;
    // Drops the cached picture, so the next paint draws the new captcha.
    m_picture.invalidate();
    update();
}

void CaptchaPreview::mouseReleaseEvent(QMouseEvent* e)
{
    // Only a release inside the widget counts as a click, so pressing here and dragging away
    // cancels it.
    if (rect().contains(e->position().toPoint()))
        Q_EMIT clicked();
}

// The picture is drawn once per captcha (and per size and pixel ratio):
// parsing the SVG or laying out the text is not repeated on every expose.
void CaptchaPreview::paintEvent(QPaintEvent*)
{
    // The cache reports whether it drew afresh; only then does the test counter grow.
    if (m_picture.paint(this, [this](QPainter& p) { drawPicture(p); }))
        ++m_pictures;
}

void CaptchaPreview::drawPicture(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 8, 8);
    // Everything below, including an SVG drawn edge to edge, is clipped to the rounded corners
    // with radius 8.
    p.setClipPath(clip);
    p.fillRect(rect(), theme::color(kCaptchaPaper));

    // Plain text takes precedence: when the state supplied it, the SVG is never parsed.
    if (!m_plain.isEmpty()) {
        const QRectF box = QRectF(rect()).adjusted(kPaperInset, 0, -kPaperInset, 0);
        for (const DecoyLine& l : kDecoys) {
            // Each stroke is moved and rotated about its own centre. save/restore keeps those
            // transforms from piling onto the next stroke or onto the text.
            p.save();
            p.translate(alignedCentre(box, {l.width, 1}, l.ax, l.ay));
            p.rotate(qRadiansToDegrees(l.angle));
            p.fillRect(QRectF(-l.width / 2, -0.5, l.width, 1), theme::color(l.colour));
            p.restore();
        }
        QFont f = theme::font(24, QFont::Bold);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 2);
        p.setFont(f);
        p.setPen(theme::color(kCaptchaInk));
        p.translate(box.center());
        // A slight tilt of 0.02 radians (about 1.1°) around the box centre.
        p.rotate(qRadiansToDegrees(0.02));
        const QFontMetricsF fm(f);
        const qreal advance = fm.horizontalAdvance(m_plain);
        // A rectangle centred on the origin, 2 wider than the measured advance on each side, so
        // the centred single-line text is not cut at its ends.
        const QRectF tr(-advance / 2 - 2, -fm.height() / 2, advance + 4, fm.height());
        p.drawText(tr, Qt::AlignCenter | Qt::TextSingleLine, m_plain);
        return;
    }
    // Reached only without plain text. An empty or unparsable SVG leaves the renderer invalid and
    // falls through to the refresh icon, which invites a click for a new captcha.
    QSvgRenderer renderer(m_svg.toUtf8());
    if (renderer.isValid()) {
        renderer.render(&p, QRectF(rect()));
        return;
    }
    drawRefreshIcon(p, QRectF(rect()).center(), 18, theme::color(theme::kHint));
}

LoginPage::LoginPage(AppContext& ctx, QWidget* parent)
    : QWidget(parent), m_state(new LoginPageState(ctx.api(), ctx.auth(), this))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The form sits in a scroll area, so a short window can still reach the button.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);

    auto* body = new QWidget;
    scroll->setWidget(body);
    auto* centre = new QHBoxLayout(body);
    centre->setContentsMargins(32, 24, 32, 24);
    auto* columnHost = new QWidget(body);
    columnHost->setMaximumWidth(420);
    centre->addWidget(columnHost);
    auto* col = new QVBoxLayout(columnHost);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    // Equal stretches above and below the controls keep the form in the vertical middle when there
    // is spare height.
    col->addStretch(1);

    auto* logo = new QLabel(columnHost);
    logo->setTextFormat(Qt::PlainText);
    logo->setFixedSize(72, 72);
    {
        QPixmap src(QStringLiteral(":/icon.png"));
        // Painted at twice the 72-point size with a device pixel ratio of 2, so it stays sharp on
        // dense screens while it still lays out as 72 × 72.
        QPixmap rounded(72 * 2, 72 * 2);
        rounded.setDevicePixelRatio(2);
        rounded.fill(Qt::transparent);
        QPainter p(&rounded);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, 72, 72), 16, 16);
        p.setClipPath(path);
        // A missing resource leaves a transparent rounded square instead of a broken image.
        if (!src.isNull())
            p.drawPixmap(QRectF(0, 0, 72, 72), src, QRectF(src.rect()));
        logo->setPixmap(rounded);
    }
    col->addWidget(logo, 0, Qt::AlignHCenter);
    col->addSpacing(16);

    auto* title = new QLabel(QStringLiteral("Velmar"), columnHost);
    title->setTextFormat(Qt::PlainText);
    title->setFont(theme::font(22, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    col->addWidget(title);
    col->addSpacing(4);
    auto* subtitle = new QLabel(QStringLiteral("Grid Trading Management"), columnHost);
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setFont(theme::font(13));
    subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(theme::css(theme::kHint)));
    subtitle->setAlignment(Qt::AlignCenter);
    col->addWidget(subtitle);
    col->addSpacing(32);

    m_errorBox = new QLabel(columnHost);
    m_errorBox->setTextFormat(Qt::PlainText);
    m_errorBox->setObjectName(QStringLiteral("loginError"));
    m_errorBox->setWordWrap(true);
    m_errorBox->setAlignment(Qt::AlignCenter);
    m_errorBox->setFont(theme::font(13));
    // The object name limits this rule to the error label. The background is the loss colour at
    // alpha 0x1A out of 255, about 10%.
    m_errorBox->setStyleSheet(QStringLiteral("QLabel#loginError { color: %1; background: %2; border-radius: 8px; padding: 8px 12px; }")
                                  .arg(theme::css(theme::kLoss), theme::css(theme::withOpacity(theme::kLoss, 0x1A / 255.0))));
    col->addWidget(m_errorBox);
    // Shown and hidden together with the error box, so that the gap goes away with it.
    m_errorSpacer = new QWidget(columnHost);
    m_errorSpacer->setFixedHeight(12);
    col->addWidget(m_errorSpacer);

    m_username = makeInput(QStringLiteral("Username"), columnHost);
    col->addWidget(m_username);
    col->addSpacing(14);
    m_password = makeInput(QStringLiteral("Password"), columnHost);
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    col->addWidget(m_password);
    col->addSpacing(14);

    m_captchaRow = new QWidget(columnHost);
    auto* row = new QHBoxLayout(m_captchaRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    m_captcha = makeInput(QStringLiteral("Captcha code"), m_captchaRow);
    row->addWidget(m_captcha, 1);
    m_preview = new CaptchaPreview(m_captchaRow);
    row->addWidget(m_preview);
    col->addWidget(m_captchaRow);
    m_captchaSpacer = new QWidget(columnHost);
    m_captchaSpacer->setFixedHeight(14);
    col->addWidget(m_captchaSpacer);

    m_button = new QPushButton(QStringLiteral("Sign in"), columnHost);
    m_button->setFixedHeight(48);
    m_button->setFont(theme::font(14, QFont::DemiBold));
    m_button->setCursor(Qt::PointingHandCursor);
    col->addWidget(m_button);
    col->addStretch(1);

    // Enter in the username moves to the password. Enter in the password or captcha field signs
    // in, the same as the button.
    connect(m_username, &QLineEdit::returnPressed, this, [this] { m_password->setFocus(); });
    connect(m_password, &QLineEdit::returnPressed, this, &LoginPage::doLogin);
    connect(m_captcha, &QLineEdit::returnPressed, this, &LoginPage::doLogin);
    connect(m_button, &QPushButton::clicked, this, &LoginPage::doLogin);
    connect(m_preview, &CaptchaPreview::clicked, m_state, &LoginPageState::loadCaptcha);
    connect(m_state, &LoginPageState::changed, this, &LoginPage::render);
    // A new captcha makes any typed code stale, so the input is emptied. When the state asks for a
    // captcha, focus moves to this input.
    connect(m_state, &LoginPageState::captchaReplaced, m_captcha, &QLineEdit::clear);
    connect(m_state, &LoginPageState::captchaRequested, m_captcha, [this] { m_captcha->setFocus(); });

    // The first render runs before the captcha request starts, so the page appears at once with
    // the captcha row hidden.
    render();
    m_state->loadCaptcha();
}

void LoginPage::doLogin()
{
    m_state->doLogin(m_username->text(), m_password->text(), m_captcha->text());
}

void LoginPage::render()
{
    const QString err = m_state->error();
    m_errorBox->setText(err);
    m_errorBox->setVisible(!err.isEmpty());
    m_errorSpacer->setVisible(!err.isEmpty());
    // setSvg is called on every render; its own comparison skips unchanged captchas.
    const bool hasCaptcha = !m_state->captchaSvg().isEmpty();
    m_captchaRow->setVisible(hasCaptcha);
    m_captchaSpacer->setVisible(hasCaptcha);
    m_preview->setSvg(m_state->captchaSvg(), m_state->captchaPlainText());
    // While a sign-in runs, the button shows progress text and is disabled.
    m_button->setText(m_state->loading() ? QStringLiteral("Signing in...") : QStringLiteral("Sign in"));
    m_button->setEnabled(!m_state->loading());
}

} // namespace velmar
