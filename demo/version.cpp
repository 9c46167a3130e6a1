/*
 * Gives callers the value of SEGMIRA_VERSION as a C string through one function.
 */
#include "version.h"

const char* SegmiraVersion() { return SEGMIRA_VERSION; }
