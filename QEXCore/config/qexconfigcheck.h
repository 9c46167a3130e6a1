// Reports what the configuration reader passes over in silence, so that a mistyped key or a damaged
// file shows on stderr instead of quietly leaving the defaults. Nothing here changes a setting: the
// file is read again line by line exactly as CQEXParameterList::Load reads it (pieces of at most 199
// characters, "%" comments, the first line beginning with "end" ends it).
//
// Messages name the file and the line: "Segmira: configuration file "F", line N: ...". At most
// QEX_CONFIG_MAX_MESSAGES of them per call; the rest are counted in one closing line.
#pragma once

#include "config/qexparameterlist.h"

#include <cstdio>
#include <string>

constexpr int QEX_CONFIG_MAX_MESSAGES = 10;

// The form of the file, needing no parameters: bytes that do not belong in a text file (reported
// once), lines longer than 199 characters (read in pieces), lines that are neither empty, a comment
// nor "key: value", and a missing "end" line. A file that cannot be opened reports nothing here.
// Returns the number of problems found.
int ReportConfigFormat(const char* fileName, std::FILE* err);

// The values, against the parameters of all `nLists` lists that read the file: keys that no list
// registered, option words that a flags or choice parameter does not have, integer and real values
// that do not begin with a number, and keys other than flags given more than once (the later value
// counts). Returns the number of problems found.
int ReportConfigValues(const char* fileName, CQEXParameterList* const* ppLists, int nLists, std::FILE* err);

// What is wrong with one key and value for the parameters of `nLists` lists, as the messages above
// word it without file and line ("unknown key ...", "... needs a whole number ..."); empty when the
// value applies. *ppFound (when given) gets the parameter of the key, or null.
std::string ConfigValueProblem(const char* key, const char* value, CQEXParameterList* const* ppLists, int nLists,
                               QEXParameter** ppFound = nullptr);
