/*
 * Runs the shared main window tests with the value 144.
 */
#include "mainwindowtest.h"

int main(int argc, char **argv)
{
    return runMainWindowTest(argc, argv, 144);
}

#include "moc_mainwindowtest.cpp"
