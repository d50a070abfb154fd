#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFocusFrame>
#include <QLabel>
#include <QObject>
#include <QProgressBar>
#include <QString>
#include <QVariantAnimation>

// An on/off switch: a rounded track with a knob that slides to the right when on, and its text
// beside it. Checkable; clicking anywhere on it, or Space while it has focus, flips it.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit ToggleSwitch(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

  private:
    static constexpr int track_width = 36;
    static constexpr int track_height = 18;
    static constexpr int text_gap = 8;

    QVariantAnimation slide_;
    double knob_position_ = 0.0;  // 0 at the left (off), 1 at the right (on)
};

// A horizontal bar showing a fraction from 0 to 1 (determinate mode), or that something is
// running without a known end (indeterminate mode, animated between start() and stop()).
class ProgressBar : public QProgressBar {
    Q_OBJECT
  public:
    enum class Mode { determinate, indeterminate };

    // The bar's resolution: a fraction is shown to the nearest 1/steps.
    static constexpr int steps = 1000;

    explicit ProgressBar(QWidget* parent = nullptr);

    // Sets the fraction shown in determinate mode, held between 0 and 1.
    void set(double fraction);
    double get() const { return fraction_; }

    void set_mode(Mode mode);
    Mode mode() const { return mode_; }

    // Start and stop the indeterminate animation. In determinate mode they only take effect once
    // the mode changes.
    void start();
    void stop();
    bool animating() const { return animating_; }

    // Text shown on the bar, such as the time left; empty hides it. A screen reader hears it as
    // the bar's description.
    void set_caption(const QString& caption);
    QString caption() const { return isTextVisible() ? format() : QString(); }

  private:
    void refresh();

    double fraction_ = 0.0;
    Mode mode_ = Mode::determinate;
    bool animating_ = false;
};

// A label whose text the window keeps changing (the status line, the totals, the chosen paths). A
// screen reader hears what it is as its accessible name and its text, as it is at the moment of
// asking, as its description; the window's own changes are announced as they happen.
class InfoLabel : public QLabel {
    Q_OBJECT
  public:
    explicit InfoLabel(const QString& text = {}, QWidget* parent = nullptr);

    // What a screen reader hears after the name: the text.
    virtual QString spoken_text() const { return text(); }

  public slots:
    // QLabel's setText, and a change announced to a screen reader. A caller that writes through a
    // QLabel pointer reaches QLabel's own: what is heard still follows, unannounced.
    void setText(const QString& text);
};

// A label whose text is a path. It shows the whole path when it fits and shortens it in the
// middle when it does not (the file name at the end is what people look for), while text() stays
// the full path, which is what the job reads back. A shortened path shows in full as a tool tip,
// unless a tool tip of its own is set.
// While the text is `empty_text` (nothing chosen), the label shows `hint` instead, placeholder
// style, saying what to do; text() stays `empty_text`.
class PathLabel : public InfoLabel {
    Q_OBJECT
  public:
    explicit PathLabel(const QString& text, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    QString shown_text() const;
    void set_hint(const QString& empty_text, const QString& hint);
    QString spoken_text() const override;

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    bool shows_hint() const { return !hint_.isEmpty() && text() == empty_text_; }

    QString empty_text_;
    QString hint_;
};

// The ring around the control that has the keyboard focus: 2 px in a colour of the theme, drawn
// just outside the control (in the margin QFocusFrame keeps around it), whatever the style draws.
class FocusRing : public QFocusFrame {
    Q_OBJECT
  public:
    explicit FocusRing(QWidget* parent = nullptr);
    void set_colour(const QColor& colour);
    QColor colour() const { return colour_; }

    static constexpr int width = 2;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor colour_;
};
