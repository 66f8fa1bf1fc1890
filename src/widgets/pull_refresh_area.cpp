/*
 * Adds pull-to-refresh to a QScrollArea. Mouse events of the viewport and of every widget in the
 * content, including children added later, pass through eventFilter. It turns a left-button drag
 * downward while at the top into a pull distance. Wheel-ups at the top add into a short-lived sum
 * that maps onto the same distance. setPull drives the arc indicator. Reaching the trigger calls
 * refresh(), which swaps the arc for the spinner, runs the handler's task and calls finish() when
 * it completes; m_refreshing keeps it to one refresh at a time.
 */
#include "widgets/pull_refresh_area.h"

#include "theme/app_theme.h"
#include "widgets/overlay_dialog.h"
#include "widgets/spinner.h"

#include <QChildEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QShortcut>
#include <QWheelEvent>

namespace velmar {

namespace {
constexpr int kIndicatorSize = 28;
constexpr int kIndicatorTop = 10;
constexpr int kDragSlop = 6;  // below this a press-release stays a tap
} // namespace

// The arc that grows while the user pulls, before the refresh starts.
class PullIndicator : public QWidget {
public:
    explicit PullIndicator(QWidget* parent) : QWidget(parent)
    {
        setFixedSize(kIndicatorSize, kIndicatorSize);
        // Clicks pass through the arc to the content beneath; it stays hidden until a pull begins.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }
    void setProgress(qreal p)
    {
        m_progress = qBound<qreal>(0, p, 1);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(theme::color(theme::kCard));
        p.drawEllipse(QRectF(rect()));
        QPen pen(theme::withOpacity(theme::kAccent, 0.4 + 0.6 * m_progress), 2.5);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        // The arc starts at twelve o'clock (Qt counts sixteenths of a degree) and runs clockwise,
        // up to 300 degrees at full progress: 0.5 gives 150. The pen's opacity goes from 0.4 to 1.
        p.drawArc(QRectF(rect()).adjusted(6, 6, -6, -6), 90 * 16, -int(m_progress * 300 * 16));
    }

private:
    qreal m_progress = 0;
};

PullRefreshArea::PullRefreshArea(QWidget* parent)
    : QScrollArea(parent), m_spinner(new Spinner(kIndicatorSize, 3, this)), m_pullView(new PullIndicator(this))
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_spinner->setColor(theme::color(theme::kAccent));
    m_spinner->hide();
    // After 400 ms without a wheel-up at the top, the summed delta is dropped and the arc hidden,
    // unless a drag owns the pull.
    m_wheelReset.setSingleShot(true);
    m_wheelReset.setInterval(400);
    connect(&m_wheelReset, &QTimer::timeout, this, [this] {
        m_wheelAccum = 0;
        if (!m_dragging)
            setPull(0);
    });
    // Window-wide, but a shortcut of a hidden tab does not fire, so only the list
    // on display refreshes; and not the page beneath an open in-window dialog.
    auto* f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
    f5->setContext(Qt::WindowShortcut);
    connect(f5, &QShortcut::activated, this, [this] {
        if (!OverlayDialog::isOpenIn(window()))
            refresh();
    });
    // Puts the spinner in place before the first resize.
    placeIndicator();
}

PullRefreshArea::~PullRefreshArea() = default;

void PullRefreshArea::setContent(QWidget* content)
{
    setWidget(content);
    // The viewport is watched too, so a press on empty viewport space beside the content also
    // starts a pull.
    viewport()->installEventFilter(this);
    watch(content);
}

void PullRefreshArea::watch(QObject* object)
{
    // Only widgets are followed, not layouts or other objects. The recursion covers existing
    // descendants; ChildAdded in eventFilter covers later ones.
    if (!object->isWidgetType())
        return;
    object->installEventFilter(this);
    for (QObject* child : object->children())
        watch(child);
}

bool PullRefreshArea::atTop() const
{
    return verticalScrollBar()->value() <= verticalScrollBar()->minimum();
}

qreal PullRefreshArea::pullProgress() const
{
    // Example: a 40 px pull gives 0.5; anything from 80 px on gives 1.
    return qMin<qreal>(1, m_pull / kDragTrigger);
}

void PullRefreshArea::setPull(qreal pixels)
{
    m_pull = qMax<qreal>(0, pixels);
    // While refreshing the arc never shows; the spinner is then the only indicator.
    if (m_refreshing || m_pull <= 0) {
        m_pullView->hide();
        return;
    }
    m_pullView->setProgress(pullProgress());
    placeIndicator();
    m_pullView->show();
    m_pullView->raise();
}

void PullRefreshArea::placeIndicator()
{
    const int x = (width() - kIndicatorSize) / 2;
    m_spinner->move(x, kIndicatorTop);
    // The pull arc follows the finger a little, up to the spinner's place.
    const int y = int(kIndicatorTop - kIndicatorSize + qMin<qreal>(kIndicatorSize, m_pull * 0.5));
    // Example: pull 0 puts the arc at y = 10 - 28 = -18, above the top. Pull 40 puts it at 2, and
    // from 56 on it rests at 10, the spinner's place.
    m_pullView->move(x, qMin(kIndicatorTop, y));
}

void PullRefreshArea::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    placeIndicator();
}

void PullRefreshArea::scrollContentsBy(int dx, int dy)
{
    QScrollArea::scrollContentsBy(dx, dy);
    // Keeps the spinner stacked above the scrolled content.
    m_spinner->raise();
}

bool PullRefreshArea::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::ChildAdded:
        watch(static_cast<QChildEvent*>(event)->child());
        break;
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton) {
            m_pressed = true;
            m_dragging = false;
            // Global positions, because the press and the moves may reach different watched
            // widgets.
            m_pressY = e->globalPosition().y();
        }
        break;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (!m_pressed || !(e->buttons() & Qt::LeftButton))
            break;
        const qreal dy = e->globalPosition().y() - m_pressY;
        // A drag starts only past the 6 px slop and only when scrolled to the top. Once started,
        // moves back up still feed setPull, which clamps at 0.
        if (!m_dragging && dy > kDragSlop && atTop())
            m_dragging = true;
        if (m_dragging) {
            setPull(dy);
            return true;  // the content does not see a pull as its own drag
        }
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton || !m_pressed)
            break;
        m_pressed = false;
        if (m_dragging) {
            m_dragging = false;
            // Decided before setPull(0) clears m_pull.
            const bool trigger = m_pull >= kDragTrigger;
            setPull(0);
            if (trigger)
                refresh();
            return true;  // a pull is not a tap
        }
        break;
    }
    default:
        break;
    }
    return QScrollArea::eventFilter(watched, event);
}

void PullRefreshArea::wheelEvent(QWheelEvent* event)
{
    // Positive y is the wheel turned away from the user. Example: one 120 notch gives setPull(40),
    // progress 0.5; the second reaches 240 and refreshes.
    const int dy = event->angleDelta().y();
    if (dy > 0 && atTop()) {
        m_wheelAccum += dy;
        m_wheelReset.start();
        if (m_wheelAccum >= kWheelTrigger) {
            m_wheelAccum = 0;
            setPull(0);
            refresh();
        } else {
            setPull(qreal(m_wheelAccum) / kWheelTrigger * kDragTrigger);
        }
        // Accepted here, so the scroll area does not also handle it.
        event->accept();
        return;
    }
    // Any other wheel movement ends the burst and drops the arc.
    m_wheelAccum = 0;
    if (m_pull > 0 && !m_dragging)
        setPull(0);
    QScrollArea::wheelEvent(event);
}

void PullRefreshArea::refresh()
{
    // A drag, wheel or F5 during a refresh does nothing.
    if (m_refreshing)
        return;
    m_refreshing = true;
    m_pullView->hide();
    placeIndicator();
    m_spinner->show();
    m_spinner->raise();
    Q_EMIT refreshStarted();
    // Without a handler the refresh finishes at once, so refreshStarted is always followed by
    // refreshFinished.
    if (!m_handler) {
        finish();
        return;
    }
    // finish() runs when the handler's task completes, with this as the context object.
    QCoro::connect(m_handler(), this, [this] { finish(); });
}

void PullRefreshArea::finish()
{
    m_refreshing = false;
    m_spinner->hide();
    Q_EMIT refreshFinished();
}

} // namespace velmar
