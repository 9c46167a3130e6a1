// segmira-import [--scale S] [--intrinsics fx,fy,cx,cy] [--full] [--force] OUT_DIR IMAGE...
// (options anywhere). Turns depth images, folders of them or patterns into a numbered sequence of
// depth text files with a calibration file and a "Segmira.cfg"; start the program in OUT_DIR to
// process them.
#include "qeximport.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    return RunImport(args, std::cout, std::cerr);
}
