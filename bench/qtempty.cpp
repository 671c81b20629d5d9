/*
 * qtempty.cpp - the Qt 6 peer of the memory figure: an empty 60x25
 * window and Qt's event loop, nothing else.  It shows what a window of
 * the indicator's size costs with a mainstream toolkit before a single
 * line of the program's own work.
 *
 * Build: g++ -O2 -fPIC qtempty.cpp -o qtempty $(pkg-config --cflags --libs Qt6Widgets)
 */
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("qtempty");
    window.resize(60, 25);
    window.show();
    return app.exec();
}
