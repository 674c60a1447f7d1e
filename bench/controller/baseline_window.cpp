// The baseline of the start-up and memory benchmarks: a bare Qt Widgets
// program that shows an empty main window of the program's size.

#include <QApplication>
#include <QMainWindow>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1440, 860);
    window.show();
    QCoreApplication::processEvents();
    std::fputs("window shown\n", stdout);
    std::fflush(stdout);
    return app.exec();
}
