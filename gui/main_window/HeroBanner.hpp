#pragma once
// The animated title panel at the top of the setup page: a dark diagonal
// gradient with a thin teal border, a travelling sine wave and four pulsing
// dots behind a centred title and subtitle. It animates only while shown.

#include <QFrame>
#include <QString>

class QHideEvent;
class QPaintEvent;
class QShowEvent;
class QTimerEvent;

namespace qarn::zandrel::gui {

class HeroBanner : public QFrame {
    Q_OBJECT

public:
    HeroBanner(QString title, QString subtitle, QWidget* parent = nullptr);

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

    // Id of the animation timer; 0 while none runs (the banner is hidden).
    int animationTimerId = 0;
    // Position in the animation cycle, in [0, 1); one cycle is 62.5 ticks.
    double animationPhase = 0.0;
};

}  // namespace qarn::zandrel::gui
