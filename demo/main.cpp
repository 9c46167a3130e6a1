// segmira: finds planar surfaces in depth images and shows them (see qexapp.h).
#include "qexapp.h"

#include <cstdio>

int main(int argc, char** argv)
{
    QEXAppOptions options;
    const int code = ParseAppOptions(argc, argv, options, stdout, stderr);
    if (code >= 0)
        return code;
    return RunSegmira(options);
}
