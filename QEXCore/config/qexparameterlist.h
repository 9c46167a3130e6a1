// Parameters registered by name, type and address, and the reader of the configuration file.
//
// File syntax: lines of "key: value" (the first ": " splits them; nothing is trimmed), "%" comments,
// and a line beginning with "end" that ends the reading. Lines are read in pieces of at most 199
// characters. A key that no parameter carries is ignored.
#pragma once

#include "mem/qexmchain.h"

enum QEXParamType
{
    QEX_PARAM_FLAGS = 0,   // option word's value OR-ed into a 32-bit target
    QEX_PARAM_INT = 1,     // "%d" into an int
    QEX_PARAM_REAL = 2,    // "%lf" into a double (a value that is not finite is not stored)
    QEX_PARAM_STRING = 3,  // heap copy (malloc) into a char*; the owner frees it
    QEX_PARAM_CHOICE = 4,  // option word's value assigned to a 32-bit target
};

// One piece of a line as the reader gets it (at most 199 characters, with its line feed when it has
// one), split in place: returns false for the "end" line; sets bComment for a "%" comment; otherwise
// cuts the line end, and at the first ": " ends the key and points pValue at the value (null when
// there is none).
bool SplitConfigLine(char* line, bool& bComment, char*& pValue);

struct QEXOption
{
    char* word;
    int value;
};

struct QEXParameter
{
    char* name;
    void* pTarget;
    int type;
    CQEXMChain* pOptions;  // QEXOption records; only for flags and choice
};

class CQEXParameterList
{
  public:
    CQEXParameterList() = default;
    virtual ~CQEXParameterList() = default;

    // Makes the parameter chain allocate from pMem, which the owner sets first.
    void Init();

    // Registers a parameter; returns the stored record for AddOption, or null for a name that does
    // not fit the name buffer (nameSize - 1 characters at most).
    QEXParameter* AddParam(const char* name, int type, void* pTarget);

    // Appends an option word; ignored for parameters that are neither flags nor choice.
    void AddOption(QEXParameter* pParam, const char* word, int value);

    // Reads a configuration file. A file that cannot be opened reads as empty; the end of the file
    // ends the reading as an "end" line would. Reports nothing.
    void Load(const char* fileName);

    // Reads configuration lines from `text` (null or empty: nothing) as Load reads a file of it.
    void LoadText(const char* text);

    // Applies one key and value text, as Load does for each line.
    void SetParam(const char* key, const char* value);

    // Empties the parameter chain; pool memory is not returned.
    void Clear() { parameters.RemoveAll(); }

    // The first record registered under `name`, or null.
    QEXParameter* Find(const char* name);

    int nameSize = 200;
    CQEXMChain parameters;
    CQEXMem* pMem = nullptr;
};
