/*
 * Turns script values from the page into numbers and texts the engine can use, and engine results
 * into script values. Incoming text is copied by its stated length, because an NPString need not
 * end in a NUL. The two directions use different allocators that must not be mixed: qvNpnMemAlloc
 * for text handed to the browser, which frees it, and qvAlloc with qvFree for the copy a
 * CQVNppString keeps.
 */
#include "qvNppVariant.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvAlloc.h"
#include "qvHostText.h"
#include "qvNppBrowser.h"
#include "qvOsUtf.h"

namespace {

constexpr uint32_t kNumberBytes = 31;

int32_t Clamp(long long value)
{
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return int32_t(value);
}

// The decimal number at the start of a text, as atoi reads it.
int32_t ReadDecimal(const char* text, uint32_t length)
{
    char buffer[kNumberBytes + 1];
    const uint32_t n = length < kNumberBytes ? length : kNumberBytes;
    memcpy(buffer, text, n);
    buffer[n] = 0;
    const char* p = buffer;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    // Stops once the value passes INT32_MAX, so a long run of digits cannot overflow: the largest
    // value reached is 2147483647 * 10 + 9. For "-2147483648" the tenth digit gives 2147483648,
    // the loop ends, and Clamp returns the negated value unchanged.
    while (*p >= '0' && *p <= '9' && value <= INT32_MAX)
        value = value * 10 + (*p++ - '0');
    return Clamp(negative ? -value : value);
}

} // namespace

int32_t qvNppVariantToInt(const NPVariant* variant, int32_t def)
{
    if (!variant)
        return def;
    switch (variant->type) {
    case NPVariantType_Int32:
        return variant->value.intValue;
    case NPVariantType_Double: {
        const double d = variant->value.doubleValue;
        // NaN would fail both range tests below and reach the cast, which is undefined for it.
        if (std::isnan(d))
            return def;
        if (d >= 2147483647.0)
            return INT32_MAX;
        if (d <= -2147483648.0)
            return INT32_MIN;
        return int32_t(d); // truncates toward zero
    }
    case NPVariantType_String: {
        const NPString& s = variant->value.stringValue;
        if (!s.UTF8Characters || s.UTF8Length == 0)
            return def;
        return ReadDecimal(s.UTF8Characters, s.UTF8Length);
    }
    default:
        return def;
    }
}

void qvNppVariantSetString(NPVariant* variant, const char* text)
{
    if (!variant)
        return;
    // An empty String is set first, so each early return below leaves a well-formed variant. What
    // the variant held before is overwritten, not released.
    variant->type = NPVariantType_String;
    variant->value.stringValue = NPString{nullptr, 0};
    // A text the browser takes for UTF-8 must be valid, or it reads the
    // whole of it as Latin-1.
    const std::string valid = qvOsUtf8Lenient(text, text ? strlen(text) : 0);
    const size_t length = valid.size();
    if (length >= UINT32_MAX)
        return;
    auto* copy = static_cast<NPUTF8*>(qvNpnMemAlloc(uint32_t(length + 1)));
    if (!copy)
        return;
    memcpy(copy, valid.c_str(), length + 1);
    variant->value.stringValue = NPString{copy, uint32_t(length)};
}

void qvNppVariantSetInt(NPVariant* variant, int32_t value)
{
    if (!variant)
        return;
    variant->type = NPVariantType_Int32;
    variant->value.intValue = value;
}

void qvNppVariantSetVoid(NPVariant* variant)
{
    if (!variant)
        return;
    variant->type = NPVariantType_Void;
    variant->value.objectValue = nullptr;
}

CQVNppString::~CQVNppString()
{
    qvFree(m_text);
}

int CQVNppString::Set(const NPVariant& variant)
{
    if (variant.type != NPVariantType_String || !variant.value.stringValue.UTF8Characters)
        return 0;
    const NPString& s = variant.value.stringValue;
    // The page's text reaches the engine as valid UTF-8, as the control
    // gives it (a lone surrogate arrives encoded on its own).
    const std::string valid = qvHostTextFromBrowser(s.UTF8Characters, s.UTF8Length);
    auto* copy = static_cast<char*>(qvAlloc(valid.size() + 1));
    if (!copy)
        return 0;
    memcpy(copy, valid.c_str(), valid.size() + 1);
    // The old copy is freed only after the new one is complete, so Str() keeps its text when the
    // allocation fails.
    qvFree(m_text);
    m_text = copy;
    return 1;
}
