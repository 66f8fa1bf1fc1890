#pragma once

// The research tab's seven chart kinds on the shared chart pieces. As every painter:
// setModel takes prepared content, layout builds the pixel geometry for a size, paint
// only draws. Data stays inside the plot box (rectangle clip, values held to the box).

#include "utils/charts/research_chart_models.h"
#include "widgets/charts/chart_painters.h"

#include <QImage>
#include <QPolygonF>
#include <vector>

namespace velmar::charts::research {

// Margins of a research plot: top 36 for the title and legends, bottom 22 for times.
PlotBox plotBox(QSizeF size, qreal left, qreal right, qreal bottom = 22);

// One or more lines over time, with optional fixed bounds and dashed guides.
class LinePainter : public ChartPainter {
public:
    void setModel(LineChartModel model) { m_model = std::move(model); }
    const LineChartModel& model() const { return m_model; }
    void layout(QSizeF size) override;
    void paint(QPainter& p) const override;
    PlotBox box() const override { return m_box; }

private:
    LineChartModel m_model;
    PlotBox m_box;
    ChartText m_message;
    std::vector<QLineF> m_guides;
    std::vector<QPolygonF> m_lines;
    std::vector<LegendItem> m_legend;
    LabelSet m_labels, m_timeLabels;
};

// Two lines on two scales (open interest and funding; net delta and vega flow).
class TwoScalePainter : public ChartPainter {
public:
    void setModel(TwoScaleModel model) { m_model = std::move(model); }
    const TwoScaleModel& model() const { return m_model; }
    void layout(QSizeF size) override;
    void paint(QPainter& p) const override;
    PlotBox box() const override { return m_box; }

private:
    TwoScaleModel m_model;
    PlotBox m_box;
    ChartText m_message;
    QLineF m_zero;
    QPolygonF m_left, m_right;
    std::vector<LegendItem> m_legend;
    LabelSet m_leftLabels, m_rightLabels, m_timeLabels;
};

// Open interest against price, points fading from old to new, with the fitted line.
class ScatterPainter : public ChartPainter {
public:
    void setModel(PriceOIScatterModel model) { m_model = std::move(model); }
    const PriceOIScatterModel& model() const { return m_model; }
    void layout(QSizeF size) override;
    void paint(QPainter& p) const override;
    PlotBox box() const override { return m_box; }

private:
    PriceOIScatterModel m_model;
    PlotBox m_box;
    ChartText m_message;
    std::vector<QLineF> m_grid;
    QLineF m_fit;
    std::vector<QPointF> m_points;
    std::vector<int> m_stamp;
    ChartText m_caption;
    LabelSet m_xLabels, m_yLabels;
};

// Short liquidations above the zero line, long ones below.
class LiqPainter : public ChartPainter {
public:
    void setModel(LiqModel model) { m_model = std::move(model); }
    const LiqModel& model() const { return m_model; }
    void layout(QSizeF size) override;
    void paint(QPainter& p) const override;
    PlotBox box() const override { return m_box; }
    qreal zeroY() const { return m_zeroY; }

private:
    LiqModel m_model;
    PlotBox m_box;
    ChartText m_message;
    qreal m_zeroY = 0;
    std::vector<QRectF> m_short, m_long;
    std::vector<LegendItem> m_legend;
    LabelSet m_labels, m_timeLabels;
};

// Four premium bars per minute, rising from the bottom.
class PremiumFlowPainter : public ChartPainter {
public:
    void setModel(PremiumFlowModel model) { m_model = std::move(model); }
    const PremiumFlowModel& model() const { return m_model; }
    void layout(QSizeF size) override;
    void paint(QPainter& p) const override;
    PlotBox box() const override { return m_box; }

private:
    PremiumFlowModel m_model;
    PlotBox m_box;
    ChartText m_message;
    std::array<std::vector<QRectF>, 4> m_bars;
    std::vector<LegendItem> m_legend;
    LabelSet m_labels, m_timeLabels;
};

// Call open interest to the right of a centre line and put to the left, by strike.
class GammaPainter : public ChartPainter {
public:
    void setModel(GammaModel model) { m_model = std::move(model); }
    const GammaModel& model() const { return m_model; }
    void layout(QSizeF size) override;
    void paint(QPainter& p) const override;
    PlotBox box() const override { return m_box; }

private:
    GammaModel m_model;
    PlotBox m_box;
    ChartText m_message;
    std::vector<QRectF> m_calls, m_puts;
    LabelSet m_strikeLabels;
    QLineF m_index;
    ChartText m_indexText;
};

} // namespace velmar::charts::research
