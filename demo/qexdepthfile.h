// Depth image files: the text format the program reads frame by frame, the grey-level image that
// stands in for a missing text file, numbered file sequences and the grey rendering for display.
//
// Text file:
//   any lines without the letters "width"
//   width W          (the first line containing "width" must begin "width %d")
//   height H
//   W*H integers separated by any white space, row by row, top row first
// Each value is kept as its low 16 bits, read as a signed 16-bit disparity (2047 = no depth).
#pragma once

#include "camera/qexstereovision.h"
#include "qeximagecheck.h"

#include <opencv2/core.hpp>

#include <cstdio>

// Formats of the grey-level stand-in: told by the file's signature, whatever its name says.
constexpr unsigned QEX_GREY_STAND_IN_FORMATS =
    QEXImageFormatBit(QEX_IMAGE_BMP) | QEXImageFormatBit(QEX_IMAGE_PNG) | QEXImageFormatBit(QEX_IMAGE_PGM) |
    QEXImageFormatBit(QEX_IMAGE_PGM_TEXT);

// Reads `fileName` into `image`. When the text file cannot be opened, the same name with its last
// three characters replaced by "bmp" is loaded as an 8-bit grey image and each value is 4 * grey; it
// must be a BMP, PNG or PGM file (colour images become grey), checked as qeximagecheck.h says.
// Returns 1 when a complete image was read, 0 otherwise:
//  - no "width" line, no "height" line, or a size that is not positive or above 16,777,216 pixels:
//    the image is unchanged (message on stderr);
//  - a file that ends early or holds a non-number: the image has the new size and holds the values
//    read so far, followed by older contents, or by 2047 (no depth) when the pixel count changed
//    (message on stderr);
//  - neither file readable: the image is unchanged (message on stderr).
// The messages go to `pMessages` instead when it is given; null gives none.
int LoadDepthImage(const char* fileName, QEXDepthImage& image, std::FILE* pMessages = stderr);

// `fileName` ends with `pattern` (e.g. "00000-D.txt") whose first five characters are the frame
// number. Tries the numbers after the current one up to and including `limit` (at most 99999) and
// stops at the first whose file opens for reading: returns 1 with the name changed to it. Otherwise
// returns 0 and the name holds the digits of the limit. A name shorter than the pattern is left
// unchanged (result 0).
int NextFileInSequence(char* fileName, const char* pattern, int limit);

// Grey rendering into `display` (made CV_8UC3 of the image's size when it is not). Valid values
// (0 <= v < 2047) span grey levels 64..255 linearly from the image's smallest to its largest valid
// value; invalid pixels are black. When all valid values are equal they show as 64.
void DepthToDisplay(const QEXDepthImage& image, cv::Mat& display);
