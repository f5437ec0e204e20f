#include "mainwindowtest.h"

int main(int argc, char **argv)
{
    return runMainWindowTest(argc, argv, 96);
}

#include "moc_mainwindowtest.cpp"
