/*
 * Binds text keys to typed variables and writes configuration values through the registered
 * addresses. Both readers cut their input into pieces and give each to ApplyLine, which splits it
 * and hands key and value to SetParam; that finds the record and converts the text by the record's
 * type. Records, names and option words come from the pool, so pMem and Init must precede any
 * registration, and targets must stay alive for as long as values are read.
 */
#include "config/qexparameterlist.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

void CQEXParameterList::Init() { parameters.Init(pMem, sizeof(QEXParameter)); }

QEXParameter* CQEXParameterList::AddParam(const char* name, int type, void* pTarget)
{
    // The strcpy below relies on this check, since the name's buffer has exactly nameSize bytes,
    // terminator included.
    if (std::strlen(name) >= static_cast<std::size_t>(nameSize))
        return nullptr;
    QEXParameter record{};
    record.name = static_cast<char*>(pMem->Alloc(nameSize));
    std::strcpy(record.name, name);
    record.pTarget = pTarget;
    record.type = type;
    if (type == QEX_PARAM_FLAGS || type == QEX_PARAM_CHOICE)
    {
        // The chain header lives in the pool like the records; its destructor does nothing.
        record.pOptions = ::new (pMem->AllocAligned(sizeof(CQEXMChain))) CQEXMChain(pMem, sizeof(QEXOption));
    }
    return static_cast<QEXParameter*>(parameters.Add(&record));
}

void CQEXParameterList::AddOption(QEXParameter* pParam, const char* word, int value)
{
    if (!pParam || !pParam->pOptions)
        return;
    QEXOption option;
    std::size_t n = std::strlen(word) + 1;
    option.word = static_cast<char*>(pMem->Alloc(static_cast<int>(n)));
    std::memcpy(option.word, word, n);
    option.value = value;
    pParam->pOptions->Add(&option);
}

QEXParameter* CQEXParameterList::Find(const char* name)
{
    for (QEXChainElement* e = parameters.pFirst; e; e = e->pNext)
    {
        QEXParameter* p = static_cast<QEXParameter*>(e->Record());
        if (std::strcmp(p->name, name) == 0)
            return p;
    }
    return nullptr;
}

void CQEXParameterList::SetParam(const char* key, const char* value)
{
    QEXParameter* p = Find(key);
    if (!p)
        return;
    switch (p->type)
    {
    case QEX_PARAM_FLAGS:
    case QEX_PARAM_CHOICE:
        for (QEXChainElement* e = p->pOptions->pFirst; e; e = e->pNext)
        {
            const QEXOption* o = static_cast<const QEXOption*>(e->Record());
            if (std::strcmp(o->word, value) == 0)
            {
                // Flags accumulate over repeated keys: a target of 1 given a word worth 4 becomes
                // 5, whereas a choice becomes 4. Bits already set are not cleared here.
                int* pTarget = static_cast<int*>(p->pTarget);
                *pTarget = p->type == QEX_PARAM_FLAGS ? (*pTarget | o->value) : o->value;
                return;
            }
        }
        return;
    case QEX_PARAM_INT:
        // Text that does not begin with a number leaves the target as it was; "12abc" stores 12.
        std::sscanf(value, "%d", static_cast<int*>(p->pTarget));
        return;
    case QEX_PARAM_REAL:
    {
        // "nan" and "inf" keep the value as it was, like text that is no number.
        double number = 0.0;
        if (std::sscanf(value, "%lf", &number) == 1 && std::isfinite(number))
            *static_cast<double*>(p->pTarget) = number;
        return;
    }
    case QEX_PARAM_STRING:
    {
        char** pTarget = static_cast<char**>(p->pTarget);
        // The previous string is freed first, so the target must hold null or a malloc pointer
        // before the first value arrives.
        std::free(*pTarget);
        std::size_t n = std::strlen(value) + 1;
        *pTarget = static_cast<char*>(std::malloc(n));
        std::memcpy(*pTarget, value, n);
        return;
    }
    default:
        return;
    }
}

bool SplitConfigLine(char* line, bool& bComment, char*& pValue)
{
    bComment = false;
    pValue = nullptr;
    // Three characters decide, so a key such as "endpoint" ends the reading as well.
    if (std::strncmp(line, "end", 3) == 0)
        return false;
    if (line[0] == '%')
    {
        bComment = true;
        return true;
    }
    // A carriage return before the line feed belongs to the line end.
    std::size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n')
    {
        line[--n] = '\0';
        if (n > 0 && line[n - 1] == '\r')
            line[--n] = '\0';
    }
    // Later separators stay in the value: "a: b: c" gives key "a" and value "b: c". A colon
    // without a space after it does not split.
    if (char* colon = std::strstr(line, ": "))
    {
        *colon = '\0';
        pValue = colon + 2;
    }
    return true;
}

namespace
{
// One piece as read: "key: value" is applied, anything else passes. False for the "end" line.
bool ApplyLine(CQEXParameterList& list, char* line)
{
    bool bComment = false;
    char* pValue = nullptr;
    if (!SplitConfigLine(line, bComment, pValue))
        return false;
    // An empty value, as in "key: ", is not null and is still applied.
    if (pValue)
        list.SetParam(line, pValue);
    return true;
}
} // namespace

void CQEXParameterList::Load(const char* fileName)
{
    std::FILE* f = std::fopen(fileName, "r");
    if (!f)
        return;
    char line[200];
    while (std::fgets(line, sizeof line, f))
        if (!ApplyLine(*this, line))
            break;
    std::fclose(f);
}

void CQEXParameterList::LoadText(const char* text)
{
    char line[200];
    const char* p = text;
    while (p && *p)
    {
        // Pieces as fgets would give them from a file of this text.
        std::size_t n = 0;
        // Stops after a line feed or at 199 characters, which leaves room for the terminator. A
        // line of 250 characters gives a piece of 199, and its remainder is then parsed as a line
        // of its own.
        while (p[n] && n < sizeof line - 1)
            if (p[n++] == '\n')
                break;
        std::memcpy(line, p, n);
        line[n] = '\0';
        p += n;
        if (!ApplyLine(*this, line))
            break;
    }
}
