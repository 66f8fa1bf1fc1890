#pragma once

// The research tab's seven chart kinds on the shared chart pieces. As every painter:
// setModel takes prepared content, layout builds the pixel geometry for a size, paint
// only draws. Data stays inside the plot box (rectangle clip, values held to the box).

#include "utils/charts/research_chart_models.h"
#include "widgets/charts/chart_painters.h"
#include "widgets/charts/pixel_fill.h"

#include <QByteArray>
#include <QImage>
#include <QPolygonF>
#include <vector>

namespace velmar::charts::research {

// Margins of a research plot: top 36 for the title and legends, bottom 22 for times.
PlotBox plotBox(QSizeF size, qreal left, qreal right, qreal bottom = 22);
// A chart's message ("No data", "数据采集中...") centred in the whole card.
ChartText messageText(QSizeF size, const QString& text);

// A research chart drawn in two parts: its base (the message, legends, fixed guides,
// the grid: what stays while the data moves), which a card keeps in a layer of its
// own, and its series (lines, bars, points, value and time labels), drawn over a copy
// of that base at every change. paint draws both.
class LayeredPainter : public ChartPainter {
public:
    void paint(QPainter& p) const final
    {
        paintBase(p);
        paintSeries(p, nullptr);
    }
    virtual void paintBase(QPainter& p) const = 0;
    // Adds what it draws to `damage` when given.
    virtual void paintSeries(QPainter& p, Damage* damage) const = 0;
    // Equal for two layouts exactly when paintBase draws the same.
    const QByteArray& baseKey() const { return m_baseKey; }

protected:
    void addToKey(qreal v) { m_baseKey.append(reinterpret_cast<const char*>(&v), sizeof v); }
    QByteArray m_baseKey;
};

// What every research chart kind shares: its model, plot box and message.
template <typename Model>
class ResearchPainter : public LayeredPainter {
public:
    void setModel(Model model) { m_model = std::move(model); }
    const Model& model() const { return m_model; }
    PlotBox box() const override { return m_box; }

protected:
    // Sets the plot box, the message and the start of the base key; true when there
    // is a chart to lay out.
    bool beginLayout(QSizeF size, qreal left, qreal right, qreal bottom = 22)
    {
        m_box = plotBox(size, left, right, bottom);
        m_message = m_model.message.shown() ? messageText(size, m_model.message.text) : ChartText();
        m_baseKey = m_model.message.text.toUtf8();
        addToKey(size.width());
        addToKey(size.height());
        return drawsChart();
    }
    // Draws the message instead of the chart; true when the chart is to be drawn.
    bool beginBase(QPainter& p) const
    {
        if (m_model.message.shown())
            m_message.draw(p);
        return drawsChart();
    }
    bool drawsChart() const { return !m_model.message.shown() && m_box.usable(); }

    Model m_model;
    PlotBox m_box;
    ChartText m_message;
};

// One or more lines over time, with optional fixed bounds and dashed guides.
class LinePainter : public ResearchPainter<LineChartModel> {
public:
    void layout(QSizeF size) override;
    void paintBase(QPainter& p) const override;
    void paintSeries(QPainter& p, Damage* damage) const override;

private:
    std::vector<QLineF> m_guides;
    std::vector<QPolygonF> m_lines;
    std::vector<LegendItem> m_legend;
    LabelSet m_labels, m_timeLabels;
};

// Two lines on two scales (open interest and funding; net delta and vega flow).
class TwoScalePainter : public ResearchPainter<TwoScaleModel> {
public:
    void layout(QSizeF size) override;
    void paintBase(QPainter& p) const override;
    void paintSeries(QPainter& p, Damage* damage) const override;

private:
    QLineF m_zero;
    QPolygonF m_left, m_right;
    std::vector<LegendItem> m_legend;
    LabelSet m_leftLabels, m_rightLabels, m_timeLabels;
};

// Open interest against price, points fading from old to new, with the fitted line.
class ScatterPainter : public ResearchPainter<PriceOIScatterModel> {
public:
    void layout(QSizeF size) override;
    void paintBase(QPainter& p) const override;
    void paintSeries(QPainter& p, Damage* damage) const override;

private:
    std::vector<QLineF> m_grid;
    QLineF m_fit;
    std::vector<QPointF> m_points;
    std::vector<int> m_stamp;
    ChartText m_caption;
    LabelSet m_xLabels, m_yLabels;
};

// Short liquidations above the zero line, long ones below.
class LiqPainter : public ResearchPainter<LiqModel> {
public:
    void layout(QSizeF size) override;
    void paintBase(QPainter& p) const override;
    void paintSeries(QPainter& p, Damage* damage) const override;
    qreal zeroY() const { return m_zeroY; }

private:
    qreal m_zeroY = 0;
    std::vector<QRectF> m_short, m_long;
    std::vector<LegendItem> m_legend;
    ChartText m_topLabel, m_zeroLabel;
    LabelSet m_timeLabels;
};

// Four premium bars per minute, rising from the bottom.
class PremiumFlowPainter : public ResearchPainter<PremiumFlowModel> {
public:
    void layout(QSizeF size) override;
    void paintBase(QPainter& p) const override;
    void paintSeries(QPainter& p, Damage* damage) const override;

private:
    std::array<std::vector<QRectF>, 4> m_bars;
    std::vector<LegendItem> m_legend;
    LabelSet m_labels, m_timeLabels;
};

// Call open interest to the right of a centre line and put to the left, by strike.
class GammaPainter : public ResearchPainter<GammaModel> {
public:
    void layout(QSizeF size) override;
    void paintBase(QPainter& p) const override;
    void paintSeries(QPainter& p, Damage* damage) const override;

private:
    std::vector<QRectF> m_calls, m_puts;
    LabelSet m_strikeLabels;
    QLineF m_index;
    std::vector<QRectF> m_indexDashes;
    ChartText m_indexText;
};

} // namespace velmar::charts::research
