#pragma once

#include <QWidget>

class VideoConverterGUI : public QWidget {
    Q_OBJECT
  public:
    explicit VideoConverterGUI(QWidget* master);

    QWidget* master;
};
