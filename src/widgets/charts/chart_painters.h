#pragma once

// One painter per chart kind. A painter is given a prepared model (setModel), builds
// its pixel geometry for a canvas size (layout) and then only draws (paint). Data is
// drawn inside the plot box only (rectangle clip, values held to the box).

#include "utils/charts/chart_models.h"
#include "widgets/charts/chart_canvas.h"

#include <QPen>
#include <QPolygonF>
#include <vector>

class QPainter;

namespace velmar::charts {

class ChartPainter {
public:
    virtual ~ChartPainter() = default;
    // Builds the geometry for a canvas of this size; call after every model or size change.
    virtual void layout(QSizeF size) = 0;
    // Draws the prepared geometry with the canvas' top-left at (0, 0).
    virtual void paint(QPainter& p) const = 0;
    virtual PlotBox box() const = 0;

    // Hover: a crosshair drawn over the prepared chart; nothing is rebuilt for it.
    // Points in time order; a chart without hover support has none.
    virtual int pointCount() const { return 0; }
    // Bar time of point i (0 when unknown).
    virtual qint64 timeOf(int i) const;
    // Canvas position of point i (x for charts over time).
    virtual QPointF pointPos(int i) const;
    // The point nearest to a canvas position, -1 when there is none near.
    virtual int pointNear(QPointF pos) const;
    // The point of the bar at this time, -1 when the chart has none.
    int pointAt(qint64 ts) const;
    // The values of point i for the hover label ("Price 1.23  CVD 4.5K").
    virtual QString valuesText(int i) const;
    // Marks point i: a vertical line through the plot.
    virtual void paintMark(QPainter& p, int i) const;

protected:
    // The bar times behind the points, when the chart keeps them.
    virtual const std::vector<qint64>* times() const { return nullptr; }
};

// A filled bar and its colour.
struct BarRect {
    QRectF rect;
    QColor color;
};

struct LegendItem {
    QRectF swatch;
    QColor color;
    ChartText name;
};

// Drawing steps shared by every chart set.
QPen linePen(QColor color, qreal width = 1);
// Antialiased stroke through the points (nothing for fewer than two).
void drawPolyline(QPainter& p, const QPolygonF& line, QColor color, qreal width = 1);
void drawLegend(QPainter& p, const std::vector<LegendItem>& items);
LegendItem legendItem(QRectF swatch, QColor swatchColor, const QString& name, QPointF at, int size,
                      QColor textColor);

// A filled antialiased circle pre-rendered at a device pixel ratio, for stamping
// many markers with plain blits; its centre is the image's centre.
QImage markerStamp(qreal dpr, qreal radius, QColor color);

// Clip to the plot for the data, then back to the whole canvas for labels.
class PlotClip {
public:
    PlotClip(QPainter& p, const PlotBox& box);
    ~PlotClip();
    PlotClip(const PlotClip&) = delete;
    PlotClip& operator=(const PlotClip&) = delete;

private:
    QPainter& m_p;
};

// Price (left axis) and CVD (right axis) lines, or any two lines on two axes.
class TimeSeriesPainter : public ChartPainter {
public:
    void setModel(TimeSeriesModel model) { m_model = std::move(model); }
    const TimeSeriesModel& model() const { return m_model; }
    void layout(QSizeF size) override;
    void paint(QPainter& p) const override;
    PlotBox box() const override;
    int pointCount() const override;
    QString valuesText(int i) const override;

protected:
    const std::vector<qint64>* times() const override { return &m_model.ts; }

private:
    TimeSeriesModel m_model;
    PlotBox m_box;
    bool m_empty = true;
    ChartText m_noData;
    std::vector<QLineF> m_grid;
    QPolygonF m_leftLine, m_rightLine;
    std::vector<LegendItem> m_legend;
    LabelSet m_leftLabels, m_rightLabels, m_timeLabels;
};

// OI change bars (zero-anchored) with the funding line on the right axis.
class OIBarPainter : public ChartPainter {
public:
    void setModel(OIBarModel model) { m_model = std::move(model); }
    const OIBarModel& model() const { return m_model; }
    void layout(QSizeF size) override;
    void paint(QPainter& p) const override;
    PlotBox box() const override;
    int pointCount() const override;
    QString valuesText(int i) const override;

protected:
    const std::vector<qint64>* times() const override { return &m_model.ts; }

private:
    OIBarModel m_model;
    PlotBox m_box;
    ChartText m_noData;
    qreal m_zeroY = 0;
    std::vector<BarRect> m_bars;
    QPolygonF m_funding;
    std::vector<LegendItem> m_legend;
    LabelSet m_leftLabels, m_rightLabels, m_timeLabels;
};

// Short liquidations up, long ones down.
class LiqBarPainter : public ChartPainter {
public:
    void setModel(LiqBarModel model) { m_model = std::move(model); }
    const LiqBarModel& model() const { return m_model; }
    void layout(QSizeF size) override;
    void paint(QPainter& p) const override;
    PlotBox box() const override;
    int pointCount() const override;
    QString valuesText(int i) const override;

protected:
    const std::vector<qint64>* times() const override { return &m_model.ts; }

private:
    LiqBarModel m_model;
    PlotBox m_box;
    ChartText m_noData;
    qreal m_zeroY = 0;
    std::vector<QRectF> m_up, m_down;
    std::vector<LegendItem> m_legend;
    LabelSet m_leftLabels, m_timeLabels;
};

// Signed bars coloured per value.
class DIBarPainter : public ChartPainter {
public:
    void setModel(DIBarModel model) { m_model = std::move(model); }
    const DIBarModel& model() const { return m_model; }
    void layout(QSizeF size) override;
    void paint(QPainter& p) const override;
    PlotBox box() const override;
    int pointCount() const override;
    QString valuesText(int i) const override;

protected:
    const std::vector<qint64>* times() const override { return &m_model.ts; }

private:
    DIBarModel m_model;
    PlotBox m_box;
    qreal m_zeroY = 0;
    std::vector<BarRect> m_bars;
    LabelSet m_leftLabels, m_timeLabels;
};

// Points of y against x, fading from old to new, with the regression line.
class ScatterPainter : public ChartPainter {
public:
    void setModel(ScatterModel model) { m_model = std::move(model); }
    const ScatterModel& model() const { return m_model; }
    void layout(QSizeF size) override;
    void paint(QPainter& p) const override;
    PlotBox box() const override;
    int pointCount() const override;
    QPointF pointPos(int i) const override;
    int pointNear(QPointF pos) const override;
    QString valuesText(int i) const override;
    void paintMark(QPainter& p, int i) const override;

protected:
    const std::vector<qint64>* times() const override { return &m_model.ts; }

private:
    ScatterModel m_model;
    PlotBox m_box;
    ChartText m_noData;
    std::vector<QLineF> m_grid;
    QLineF m_regression;
    std::vector<QPointF> m_points;
    std::vector<int> m_stamp;  // stamp level per point
    QPointF m_newest;
    ChartText m_caption;
    LabelSet m_xLabels, m_yLabels;
};

} // namespace velmar::charts
