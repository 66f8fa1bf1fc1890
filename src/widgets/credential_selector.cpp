#include "widgets/credential_selector.h"

#include "providers/key_provider.h"
#include "theme/app_theme.h"
#include "widgets/paint_cache.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>
#include <algorithm>
#include <cmath>

namespace velmar {

namespace {

// The box: a 1 px frame, the name after 10 px, a 24 px strip with the arrow on the right.
constexpr int kBorder = 1;
constexpr int kPadX = 10;
constexpr int kPadY = 4;
constexpr int kMinContent = 22;
constexpr int kNameGap = 11;
constexpr int kArrowWidth = 24;
constexpr qreal kRadius = 8;
// A press this soon after the list closed is the one that closed it.
constexpr int kReplayMs = 150;

// A name as a menu entry: "&" would otherwise mark a shortcut letter and vanish.
QString menuText(QString name)
{
    return name.replace(QLatin1Char('&'), QLatin1String("&&"));
}

} // namespace

CredentialSelector::CredentialSelector(KeyProvider* keys, QWidget* parent)
    : QWidget(parent), m_keys(keys)
{
    setFont(theme::font(14, QFont::Medium));
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_keys, &KeyProvider::changed, this, &CredentialSelector::rebuild);
    rebuild();
}

QString CredentialSelector::currentId() const
{
    return m_current < 0 ? QString() : m_entries[m_current].id;
}

QString CredentialSelector::itemText(int index) const
{
    return index >= 0 && index < m_entries.size() ? m_entries[index].name : QString();
}

int CredentialSelector::indexOf(const QString& id) const
{
    const auto it = std::find_if(m_entries.cbegin(), m_entries.cend(), [&id](const Entry& e) { return e.id == id; });
    return it == m_entries.cend() ? -1 : int(it - m_entries.cbegin());
}

void CredentialSelector::pick(const QString& id)
{
    const int index = indexOf(id);
    if (index >= 0)
        choose(index);
}

void CredentialSelector::rebuild()
{
    // An open list shows entries that may be gone.
    if (m_menu)
        m_menu->close();
    m_entries.clear();
    for (const ApiKey& key : m_keys->keys())
        m_entries.append({key.id, key.name});
    // A selection that is no longer listed (just deleted) shows no entry.
    const auto& selected = m_keys->bnKey();
    m_current = selected ? indexOf(selected->id) : -1;
    measure();
    // Never show() a parentless selector: that would open a window of its own.
    if (m_entries.isEmpty())
        hide();
    else if (parentWidget())
        show();
}

void CredentialSelector::choose(int index)
{
    // Shown at once; a refused pick rebuilds back to the selection.
    m_current = index;
    prepareText();
    update();
    onActivated(index);
}

void CredentialSelector::onActivated(int index)
{
    if (index < 0 || index >= m_entries.size())
        return;
    const std::optional<ApiKey> key = m_keys->findKey(m_entries[index].id);
    if (!key)
        return;
    // setBnKey notifies synchronously and rebuilds us; keep a copy.
    const ApiKey chosen = *key;
    if (m_guard && !m_guard(chosen)) {
        rebuild();
        return;
    }
    m_keys->setBnKey(chosen);
    Q_EMIT picked(chosen);
}

void CredentialSelector::showPopup()
{
    if (m_entries.isEmpty())
        return;
    if (m_menu)
        m_menu->close();
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("credentialMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setFont(font());
    menu->setMinimumWidth(width());
    for (int i = 0; i < m_entries.size(); ++i) {
        QAction* action = menu->addAction(menuText(m_entries[i].name));
        // By id: the list may have changed by the time the entry is chosen.
        connect(action, &QAction::triggered, this, [this, id = m_entries[i].id] { pick(id); });
        if (i == m_current)
            menu->setActiveAction(action);
    }
    connect(menu, &QMenu::aboutToHide, this, [this] { m_menuClosed.start(); });
    m_menu = menu;
    menu->popup(mapToGlobal(QPoint(0, height() + 2)));
}

QSize CredentialSelector::sizeHint() const
{
    const int content = std::max(kMinContent, fontMetrics().height());
    return {2 * kBorder + kPadX + m_widestName + kNameGap + kArrowWidth, 2 * (kBorder + kPadY) + content};
}

QSize CredentialSelector::minimumSizeHint() const
{
    const QSize hint = sizeHint();
    return {std::min(hint.width(), 2 * kBorder + kPadX + kArrowWidth + fontMetrics().averageCharWidth() * 4),
            hint.height()};
}

void CredentialSelector::measure()
{
    m_widestName = 0;
    // Rounded up: a name given its rounded width could be elided.
    const QFontMetricsF metrics(font());
    for (const Entry& entry : std::as_const(m_entries))
        m_widestName = std::max(m_widestName, int(std::ceil(metrics.horizontalAdvance(entry.name))));
    prepareText();
    updateGeometry();
    update();
}

void CredentialSelector::prepareText()
{
    const int room = width() - 2 * kBorder - kPadX - kNameGap - kArrowWidth;
    const QString name = m_current < 0 ? QString() : m_entries[m_current].name;
    const QString shown = QFontMetricsF(font()).elidedText(name, Qt::ElideRight, std::max(0, room));
    m_text.setTextFormat(Qt::PlainText);
    m_text.setText(shown);
    m_text.prepare(QTransform(), font());
    // A name cut short is shown whole on hover; assistive tools read the whole name.
    const QString tip = shown == name ? QString() : Qt::convertFromPlainText(name, Qt::WhiteSpaceNormal);
    if (toolTip() != tip)
        setToolTip(tip);
    if (accessibleName() != name)
        setAccessibleName(name);
}

void CredentialSelector::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(theme::color(hasFocus() ? theme::kAccent : theme::kHairline), kBorder));
    p.setBrush(theme::color(theme::kInputFill));
    p.drawRoundedRect(box, kRadius, kRadius);

    p.setPen(theme::color(theme::kText));
    p.setFont(font());
    const qreal textTop = (height() - m_text.size().height()) / 2.0;
    p.drawStaticText(QPointF(kBorder + kPadX, textTop), m_text);

    // The arrow: a 12 px chevron in the middle of its strip.
    const QPointF c(width() - kBorder - kArrowWidth / 2.0, height() / 2.0);
    drawCached(p, QStringLiteral("selector-arrow"), QRectF(c - QPointF(3.5, 1.5), QSizeF(7, 3.5)),
               [](QPainter& ip, const QRectF& box) {
                   QPen pen(theme::color(theme::kSecondaryText), 1.6);
                   pen.setCapStyle(Qt::RoundCap);
                   pen.setJoinStyle(Qt::RoundJoin);
                   ip.setPen(pen);
                   const QPointF points[] = {box.topLeft(), QPointF(box.center().x(), box.bottom()), box.topRight()};
                   ip.drawPolyline(points, 3);
               });
}

void CredentialSelector::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    // A click on the box while the list is open closes the list, and the toolkit
    // then hands the same press to the box: it must not open the list again.
    if (m_menuClosed.isValid() && m_menuClosed.elapsed() < kReplayMs)
        return;
    showPopup();
}

void CredentialSelector::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    const bool alt = event->modifiers() & Qt::AltModifier;
    if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_F4
        || (alt && key == Qt::Key_Down)) {
        showPopup();
        return;
    }
    // The arrows step through the entries, as in a combo box.
    if ((key == Qt::Key_Up || key == Qt::Key_Down) && !m_entries.isEmpty()) {
        const int next = std::clamp(m_current + (key == Qt::Key_Down ? 1 : -1), 0, int(m_entries.size()) - 1);
        if (next != m_current)
            choose(next);
        return;
    }
    QWidget::keyPressEvent(event);
}

void CredentialSelector::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    prepareText();
}

void CredentialSelector::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        measure();
}

} // namespace velmar
