/*
 * Paints the switch and the path label by hand, and steers Qt's own progress bar through its range
 * and value. The switch keeps one number, the knob position, which the animation writes and the
 * paint code reads for both the knob's place and the track's colour. The bar stores fraction, mode
 * and animation flag apart and works out its look from all three in one place, so their setters
 * may be called in any order. The path label leaves its text untouched: the shortening is worked
 * out afresh for the current width, for painting and for the tool tip alike.
 */
#include "gui/widgets.h"

#include <QEvent>
#include <QFocusEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QStyleOption>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <utility>

ToggleSwitch::ToggleSwitch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    // Reached with Tab; a click need not leave a focus ring behind.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    slide_.setDuration(120);
    slide_.setEasingCurve(QEasingCurve::InOutQuad);
    connect(&slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        knob_position_ = value.toDouble();
        update();
    });
    // The slide starts from where the knob is now, so a flip in mid-course turns back without a
    // jump: switched off at 0.4 on its way to 1, it runs from 0.4 to 0.
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        slide_.stop();
        slide_.setStartValue(knob_position_);
        slide_.setEndValue(on ? 1.0 : 0.0);
        // A hidden switch has nothing to animate, and the knob must already be right when shown.
        if (isVisible()) {
            slide_.start();
        } else {
            knob_position_ = on ? 1.0 : 0.0;
        }
    });
}

QSize ToggleSwitch::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    // The extra 2 covers the track's inset of 1 and leaves one pixel spare: for a text 100 wide
    // the hint is 146, and the text area starts at 45 with 101 left.
    const int width = track_width + text_gap + metrics.horizontalAdvance(text()) + 2;
    const int height = std::max(track_height, metrics.height()) + 4;
    return {width, height};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();

    const QRectF track(1, (height() - track_height) / 2.0, track_width, track_height);
    const double radius = track_height / 2.0;
    const QColor on_colour = colours.color(QPalette::Highlight);
    const QColor off_colour = colours.color(QPalette::Mid);
    QColor track_colour;
    // Blends each channel by the knob position: 0 gives the Mid colour, 1 the Highlight, 0.5
    // halfway. setRgbF() also makes the colour opaque, so the alpha for a disabled switch has to
    // be set afterwards.
    track_colour.setRgbF(
        off_colour.redF() + (on_colour.redF() - off_colour.redF()) * knob_position_,
        off_colour.greenF() + (on_colour.greenF() - off_colour.greenF()) * knob_position_,
        off_colour.blueF() + (on_colour.blueF() - off_colour.blueF()) * knob_position_);
    if (!isEnabled()) {
        track_colour.setAlphaF(0.5);
    }
    // The focus ring is the track's own outline. Half of its 1.5 width falls outside the track,
    // which the inset of 1 leaves room for.
    painter.setPen(show_focus_ ? QPen(colours.color(QPalette::Highlight).lighter(140), 1.5)
                               : Qt::NoPen);
    painter.setBrush(track_colour);
    painter.drawRoundedRect(track, radius, radius);

    // With a track of 36 by 18 the knob is 12 across and travels 18: its left edge goes from 4 to
    // 22, keeping the margin of 3 at either end.
    const double knob_margin = 3.0;
    const double knob_size = track_height - 2 * knob_margin;
    const double travel = track_width - knob_size - 2 * knob_margin;
    const QRectF knob(track.left() + knob_margin + travel * knob_position_,
                      track.top() + knob_margin, knob_size, knob_size);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colours.color(QPalette::HighlightedText));
    painter.drawEllipse(knob);

    const QRect text_area(static_cast<int>(track.right()) + text_gap, 0,
                          width() - static_cast<int>(track.right()) - text_gap, height());
    painter.setPen(
        colours.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(text_area, Qt::AlignVCenter | Qt::AlignLeft, text());
}

void ToggleSwitch::focusInEvent(QFocusEvent* event) {
    // The ring tells keyboard users where they are; the focus a new window hands out is no news.
    show_focus_ =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

void ToggleSwitch::focusOutEvent(QFocusEvent* event) {
    show_focus_ = false;
    QAbstractButton::focusOutEvent(event);
}

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
    refresh();
}

void ProgressBar::set(double fraction) {
    // NaN is tested first because clamp() would hand it back unchanged, its comparisons all being
    // false, and it cannot be rounded to a step. Other values are cut to the ends: 1.7 becomes 1,
    // -0.2 becomes 0.
    fraction_ = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    refresh();
}

void ProgressBar::set_mode(Mode mode) {
    mode_ = mode;
    refresh();
}

void ProgressBar::start() {
    animating_ = true;
    refresh();
}

void ProgressBar::stop() {
    animating_ = false;
    refresh();
}

void ProgressBar::set_caption(const QString& caption) {
    // The caption serves as Qt's format string, so %p, %v and %m in it are replaced when drawn.
    setFormat(caption);
    setTextVisible(!caption.isEmpty());
}

void ProgressBar::refresh() {
    // Qt's busy indicator is a bar whose range is empty; a stopped indeterminate bar shows empty.
    if (mode_ == Mode::indeterminate && animating_) {
        setRange(0, 0);
        return;
    }
    // The range goes first, since QProgressBar ignores a value outside the range it has. A
    // fraction of 0.3337 then becomes step 334.
    setRange(0, steps);
    const bool shows_fraction = mode_ == Mode::determinate;
    setValue(shows_fraction ? static_cast<int>(std::lround(fraction_ * steps)) : 0);
}

PathLabel::PathLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setAlignment(Qt::AlignCenter);
}

QSize PathLabel::minimumSizeHint() const {
    // However long the path, it must not make the window wider.
    QSize size = QLabel::minimumSizeHint();
    // Only the width is capped, at twelve average characters; the height stays QLabel's.
    size.setWidth(std::min(size.width(), fontMetrics().averageCharWidth() * 12));
    return size;
}

QString PathLabel::shown_text() const {
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

bool PathLabel::event(QEvent* event) {
    // A tool tip set on the label itself goes to QLabel. Otherwise the event ends here, and a path
    // that fits takes down any tip still showing.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        const auto* help = static_cast<QHelpEvent*>(event);
        if (shown_text() != text()) {
            QToolTip::showText(help->globalPos(), text(), this);
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    return QLabel::event(event);
}

// Replaces QLabel's painting, which would draw the text unshortened.
void PathLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Draws the background and border of the style sheet, as QLabel itself would.
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(contentsRect(), static_cast<int>(alignment()), shown_text());
}
