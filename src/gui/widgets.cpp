/*
 * Draws and drives the small custom controls of the window: a sliding switch, a progress bar with
 * a caption, labels a screen reader can follow, and the focus ring. The bar's setters store their
 * value and leave it to refresh() to turn mode, animation flag and fraction into Qt's range and
 * value. The labels pass through spoken_text(), which the accessibility class asks for, while
 * PathLabel paints a shortened text and leaves text() whole. The painted controls take their
 * colours from the palette, apart from the ring, whose colour is set from outside.
 */
#include "gui/widgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QStyleOption>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace {

// What a screen reader reads of an InfoLabel: Qt's AT-SPI bridge takes the name and the
// description from text(); both are asked of the label each time, so they never go stale.
class InfoLabelAccessible : public QAccessibleWidget {
  public:
    explicit InfoLabelAccessible(InfoLabel* label)
        : QAccessibleWidget(label, QAccessible::StaticText) {}

    // Without an accessible name the text serves as the name too, so a reader still has something
    // to call the label.
    QString text(QAccessible::Text kind) const override {
        const auto* label = static_cast<const InfoLabel*>(widget());
        switch (kind) {
            case QAccessible::Name:
                return label->accessibleName().isEmpty() ? label->spoken_text()
                                                         : label->accessibleName();
            case QAccessible::Description:
                return label->spoken_text();
            default:
                return QAccessibleWidget::text(kind);
        }
    }
};

// Qt tries an object's class name first and then those of its base classes, so a PathLabel ends up
// here as an InfoLabel. Returning nullptr leaves other classes to the remaining factories.
QAccessibleInterface* info_label_accessible(const QString& class_name, QObject* object) {
    if (class_name == QLatin1StringView(InfoLabel::staticMetaObject.className())) {
        return new InfoLabelAccessible(static_cast<InfoLabel*>(object));
    }
    return nullptr;
}

}  // namespace

ToggleSwitch::ToggleSwitch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    // Reached with Tab and its mnemonic; a click need not leave a focus ring behind.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    slide_.setDuration(120);
    slide_.setEasingCurve(QEasingCurve::InOutQuad);
    connect(&slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        knob_position_ = value.toDouble();
        update();
    });
    // The slide starts from where the knob is now, not from an end. Flipped back at 0.4, it runs
    // from 0.4 to 0 without a jump.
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
    // The text is measured as it is painted, with the mnemonic's ampersand left out. Text 15 px
    // high is lower than the track, so the height is 18 + 4 = 22.
    const QFontMetrics metrics = fontMetrics();
    const int width =
        track_width + text_gap + metrics.size(Qt::TextShowMnemonic, text()).width() + 2;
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
    // The track's colour follows the knob: at position 0.5 it is halfway between Mid and
    // Highlight.
    track_colour.setRgbF(
        off_colour.redF() + (on_colour.redF() - off_colour.redF()) * knob_position_,
        off_colour.greenF() + (on_colour.greenF() - off_colour.greenF()) * knob_position_,
        off_colour.blueF() + (on_colour.blueF() - off_colour.blueF()) * knob_position_);
    if (!isEnabled()) {
        track_colour.setAlphaF(0.5);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(track_colour);
    painter.drawRoundedRect(track, radius, radius);

    const double knob_margin = 3.0;
    const double knob_size = track_height - 2 * knob_margin;
    // The knob is 18 - 6 = 12 wide and travels 36 - 12 - 6 = 18: its left edge goes from 4 to 22,
    // 3 px clear of the track at both ends.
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
    painter.drawText(text_area, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextShowMnemonic, text());
}

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
    refresh();
}

void ProgressBar::set(double fraction) {
    // NaN has to be caught first, since clamp would let it through and rounding it gives no usable
    // number.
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
    setFormat(caption);
    setTextVisible(!caption.isEmpty());
    setAccessibleDescription(caption);
}

void ProgressBar::refresh() {
    // Qt's busy indicator is a bar whose range is empty; a stopped indeterminate bar shows empty.
    if (mode_ == Mode::indeterminate && animating_) {
        setRange(0, 0);
        return;
    }
    // The range is set before the value because QProgressBar ignores a value outside its range:
    // 0.4567 becomes 457, beyond Qt's default maximum of 100.
    setRange(0, steps);
    const bool shows_fraction = mode_ == Mode::determinate;
    setValue(shows_fraction ? static_cast<int>(std::lround(fraction_ * steps)) : 0);
}

InfoLabel::InfoLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    static std::once_flag installed;
    // One factory serves all labels, so the first one built installs it for the whole program.
    std::call_once(installed, [] { QAccessible::installFactory(info_label_accessible); });
}

void InfoLabel::setText(const QString& text) {
    // Writing the same text again is not a change, so a repeated status is not announced twice.
    if (text == this->text()) {
        return;
    }
    QLabel::setText(text);
    // Sent after the text is set, so a reader that asks in response gets the new one.
    QAccessibleEvent changed(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&changed);
}

PathLabel::PathLabel(const QString& text, QWidget* parent) : InfoLabel(text, parent) {
    setAlignment(Qt::AlignCenter);
}

void PathLabel::set_hint(const QString& empty_text, const QString& hint) {
    empty_text_ = empty_text;
    hint_ = hint;
    update();
}

QString PathLabel::spoken_text() const {
    // With the text "None" and the hint "Drop a file" this reads "None. Drop a file".
    return shows_hint() ? text() + QStringLiteral(". ") + hint_ : text();
}

QSize PathLabel::minimumSizeHint() const {
    // However long the path, it must not make the window wider.
    QSize size = QLabel::minimumSizeHint();
    // At 8 px a character the limit is 96 px; a text that needs less keeps its own smaller width.
    size.setWidth(std::min(size.width(), fontMetrics().averageCharWidth() * 12));
    return size;
}

QString PathLabel::shown_text() const {
    return fontMetrics().elidedText(shows_hint() ? hint_ : text(), Qt::ElideMiddle,
                                    contentsRect().width());
}

bool PathLabel::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        const auto* help = static_cast<QHelpEvent*>(event);
        // A shown text that differs from text() has been shortened. The hint differs too, but is
        // no path to spell out, hence the first test.
        if (!shows_hint() && shown_text() != text()) {
            QToolTip::showText(help->globalPos(), text(), this);
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    return QLabel::event(event);
}

void PathLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Draws the background and border of the style sheet, as QLabel itself would.
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    if (shows_hint()) {
        QFont font = painter.font();
        font.setItalic(true);
        painter.setFont(font);
    }
    painter.drawText(contentsRect(), static_cast<int>(alignment()), shown_text());
}

FocusRing::FocusRing(QWidget* parent) : QFocusFrame(parent) {
    setObjectName(QStringLiteral("focus_ring"));
}

void FocusRing::set_colour(const QColor& colour) {
    colour_ = colour;
    update();
}

void FocusRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(QPen(colour_, width, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its line, so the rectangle moves in by half the width, 1 px. Otherwise
    // the outer half of the ring would be clipped at the widget's edge.
    const double half = width / 2.0;
    painter.drawRect(QRectF(rect()).adjusted(half, half, -half, -half));
}
