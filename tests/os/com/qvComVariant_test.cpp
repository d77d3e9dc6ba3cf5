// The component layer's values: GUID texts, BSTR layout and the lenient
// UTF-8 conversions, variant clearing and copying with reference counts,
// the coercions of VariantChangeType and DispGetParam's argument order,
// named put argument, missing arguments and error index.
#include <gtest/gtest.h>

#include <cstring>

#include "qvComVariant.h"

namespace {

// A dispatch object that counts its references and answers its value
// property with a fixed variant.
class Counted final : public IDispatch {
public:
    // The count starts at 1 for the reference the test itself stands for, so a test whose
    // borrowers all gave theirs back reads 1 again at its end.
    explicit Counted(int32_t value = 0) : m_value(value) { }
    uint32_t refs = 1;
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        // Only the two interfaces this object can stand in for are answered; for another one
        // *object is left untouched and no reference is counted.
        if (iid != IID_IUnknown && iid != IID_IDispatch)
            return E_NOINTERFACE;
        *object = this;
        // The pointer handed out carries its own reference, which the asker must release.
        // CoercionTable relies on this when it checks the count after a conversion.
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return ++refs; }
    // Reaching zero deletes nothing: the tests keep these objects on the stack and read refs after
    // the last release.
    uint32_t Release() override { return --refs; }
    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, uint16_t flags, DISPPARAMS*, VARIANT* result,
                   EXCEPINFO*, uint32_t*) override
    {
        // Only a property get of the default value is answered, and only when there is a place for
        // the result. The flags are tested as a bit mask, so a get combined with other flags
        // passes too.
        if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || !result)
            return DISP_E_MEMBERNOTFOUND;
        // The result is written without clearing what it held, so the caller must pass a variant
        // that owns nothing.
        result->vt = VT_I4;
        result->lVal = m_value;
        return S_OK;
    }

private:
    int32_t m_value;
};

// The returned variant owns a newly allocated BSTR. Whoever receives it must call VariantClear,
// unlike the results of Int and Real, which own no memory.
VARIANT Text(const char* utf8)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = qvBstrFromUtf8(utf8);
    return v;
}

VARIANT Int(int32_t n)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

VARIANT Real(double d)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = d;
    return v;
}

TEST(ComBase, GuidTextRoundTripAndRefusals)
{
    GUID g{};
    ASSERT_TRUE(qvGuidParse("{ffc9369f-a8d9-4598-8e22-ed07c7628bfc}", &g));
    EXPECT_EQ(qvGuidText(g), "{FFC9369F-A8D9-4598-8E22-ED07C7628BFC}");
    // Data1 is compared as one number, while Data4 holds single bytes in the order of the text: 8E
    // opens the fourth group and FC ends the last.
    EXPECT_EQ(g.Data1, 0xFFC9369Fu);
    EXPECT_EQ(g.Data4[0], 0x8E);
    EXPECT_EQ(g.Data4[7], 0xFC);
    // In order: nothing at all, one digit short, no braces but padded to the same 38 characters, a
    // digit that is not hexadecimal, and a hyphen one place too far right. The third and fifth
    // would pass a check of the length alone.
    for (const char* bad :
         {"", "{FFC9369F-A8D9-4598-8E22-ED07C7628BF}", "FFC9369F-A8D9-4598-8E22-ED07C7628BFCxx",
          "{FFC9369F-A8D9-4598-8E22-ED07C7628BFG}", "{FFC9369FA-8D9-4598-8E22-ED07C7628BFC}"})
        EXPECT_FALSE(qvGuidParse(bad, &g)) << bad;
    EXPECT_EQ(qvGuidText(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
}

TEST(ComBstr, LayoutLengthAndEmbeddedNul)
{
    // The zero in the middle shows that the length comes from the count passed in and not from a
    // search for a terminator: 3 units, hence 6 bytes.
    const char16_t units[] = {u'a', 0, u'b'};
    BSTR b = SysAllocStringLen(units, 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(SysStringByteLen(b), 6u);
    uint32_t prefix;
    // The BSTR points at its first unit, so the prefix lies 4 bytes before it. Copying it out
    // avoids reading char16_t storage through a uint32_t pointer.
    std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
    EXPECT_EQ(prefix, 6u); // the byte length before the units
    EXPECT_EQ(b[3], 0);    // and a NUL unit after them
    SysFreeString(b);
    // A null BSTR counts as an empty string: length 0, empty UTF-8, and freeing it is allowed.
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(qvBstrToUtf8(nullptr), "");
    SysFreeString(nullptr);
}

TEST(ComBstr, LenientConversionsKeepPairsAndReplaceLoneSurrogates)
{
    // The pair D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8. A
    // surrogate without its partner becomes U+FFFD (EF BF BD), one for each unit, so the reversed
    // pair gives two.
    const struct {
        const char* what;
        std::u16string wide;
        std::string utf8;
    } cases[] = {
        {"pair to four bytes", u"a\xD83D\xDE00z", "a\xF0\x9F\x98\x80z"},
        {"lone high", u"x\xD800y", "x\xEF\xBF\xBDy"},
        {"lone low", u"\xDC00", "\xEF\xBF\xBD"},
        {"high at the end", u"ab\xDBFF", "ab\xEF\xBF\xBD"},
        {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"CJK", u"\u4E2D\u6587", "\xE4\xB8\xAD\xE6\x96\x87"},
    };
    for (const auto& c : cases) {
        BSTR b = SysAllocStringLen(c.wide.data(), uint32_t(c.wide.size()));
        EXPECT_EQ(qvBstrToUtf8(b), c.utf8) << c.what;
        SysFreeString(b);
    }
    // Back from UTF-8: a pair again; malformed bytes as U+FFFD.
    EXPECT_EQ(qvUtf8ToUtf16Lenient("\xF0\x9F\x98\x80", 4), u"\xD83D\xDE00");
    // C3 announces a two-byte character, but "(" cannot continue it. Only C3 is replaced; "(" is
    // kept as a character of its own.
    EXPECT_EQ(qvUtf8ToUtf16Lenient("a\xC3(b", 4), u"a\xFFFD(b");
    // Decoded loosely these bytes would give 2F, a slash, in three bytes where one is enough. Each
    // refused byte yields its own U+FFFD, hence three.
    EXPECT_EQ(qvUtf8ToUtf16Lenient("\xE0\x80\xAF", 3), u"\xFFFD\xFFFD\xFFFD"); // overlong
    EXPECT_EQ(qvUtf8ToUtf16Lenient("\xED\xA0\x80", 3), u"\xFFFD\xFFFD\xFFFD"); // surrogate
    std::string strict;
    BSTR lone = SysAllocString(u"h\xD800");
    // The strict conversion reports failure for the same kind of input that the lenient one
    // repairs.
    EXPECT_FALSE(qvBstrToUtf8Strict(lone, strict));
    SysFreeString(lone);
}

TEST(ComVariant, ClearAndCopyCountReferences)
{
    Counted obj;
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_DISPATCH;
    a.pdispVal = &obj;
    // Storing the raw pointer counts nothing, so the reference is added by hand. The count then
    // goes from 2 to 3 with the copy and back to 1 after both clears.
    obj.AddRef(); // a holds one
    VARIANT b;
    VariantInit(&b);
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_EQ(obj.refs, 3u);
    VariantClear(&a);
    VariantClear(&b);
    EXPECT_EQ(obj.refs, 1u);
    EXPECT_EQ(a.vt, VT_EMPTY);
    // A by-reference variant owns nothing.
    BSTR s = qvBstrFromUtf8("kept");
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_BYREF | VT_BSTR;
    r.pbstrVal = &s;
    // Had the clear freed the string behind the pointer, the next check would read freed memory
    // and the SysFreeString after it would free it twice.
    VariantClear(&r);
    EXPECT_EQ(qvBstrToUtf8(s), "kept");
    SysFreeString(s);
}

TEST(ComVariant, CoercionTable)
{
    // One row of the table. i4 and txt are compared only when hr is S_OK and the target type
    // matches, so failing rows carry 0 and nullptr there.
    struct Case {
        const char* what;
        VARIANT in;
        VARTYPE to;
        HRESULT hr;
        int32_t i4;      // VT_I4 results
        const char* txt; // VT_BSTR results
    };
    // Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -0.5 gives 0. 2147483648 is
    // one more than an int32_t holds and overflows, as does 1e400, while a text too small for a
    // double counts as 0.
    Case cases[] = {
        {"text 5 to int", Text("5"), VT_I4, S_OK, 5, nullptr},
        {"text with blanks and sign", Text("  -42 "), VT_I4, S_OK, -42, nullptr},
        {"text fraction rounds to even", Text("2.5"), VT_I4, S_OK, 2, nullptr},
        {"text 3.5 rounds up", Text("3.5"), VT_I4, S_OK, 4, nullptr},
        {"text x5", Text("x5"), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"text 5x", Text("5x"), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"empty text", Text(""), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"text beyond int", Text("2147483648"), VT_I4, DISP_E_OVERFLOW, 0, nullptr},
        {"real 1e10", Real(1e10), VT_I4, DISP_E_OVERFLOW, 0, nullptr},
        {"text beyond the largest double", Text("1e400"), VT_I4, DISP_E_OVERFLOW, 0, nullptr},
        {"text below the smallest double", Text("1e-400"), VT_I4, S_OK, 0, nullptr},
        {"negative text below the smallest", Text(" -40e-400\t"), VT_I4, S_OK, 0, nullptr},
        {"real -0.5 to even", Real(-0.5), VT_I4, S_OK, 0, nullptr},
        {"int 1 to text", Int(1), VT_BSTR, S_OK, 0, "1"},
        {"int -7 to text", Int(-7), VT_BSTR, S_OK, 0, "-7"},
        {"real to text", Real(1.5), VT_BSTR, S_OK, 0, "1.5"},
        {"text stays text", Text("\xE4\xB8\xAD"), VT_BSTR, S_OK, 0, "\xE4\xB8\xAD"},
    };
    VARIANT boolean;
    VariantInit(&boolean);
    boolean.vt = VT_BOOL;
    boolean.boolVal = VARIANT_TRUE;
    VARIANT null;
    VariantInit(&null);
    null.vt = VT_NULL;
    VARIANT empty;
    VariantInit(&empty);
    // The rows are taken by non-const reference because each input is cleared after use, also when
    // its conversion fails.
    for (Case& c : cases) {
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &c.in, 0, c.to), c.hr) << c.what;
        if (c.hr == S_OK && c.to == VT_I4) {
            EXPECT_EQ(out.lVal, c.i4) << c.what;
        }
        if (c.hr == S_OK && c.to == VT_BSTR) {
            EXPECT_EQ(qvBstrToUtf8(out.bstrVal), c.txt) << c.what;
        }
        VariantClear(&out);
        VariantClear(&c.in);
    }
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(VariantChangeType(&out, &boolean, 0, VT_I4), S_OK);
    // VARIANT_TRUE is -1, with all bits set, and the conversion keeps that value instead of giving
    // 1.
    EXPECT_EQ(out.lVal, -1);
    // Null and empty differ: null has no text and is refused, whereas empty converts to 0 below.
    EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&out, &empty, 0, VT_I4), S_OK);
    EXPECT_EQ(out.lVal, 0);
    EXPECT_EQ(VariantChangeType(&out, &empty, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
    // In place, and an object by its value property.
    VARIANT v = Text("12");
    // Source and destination are the same variant, so the text must be read before the number
    // takes its place.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 12);
    Counted valued(77);
    VARIANT object;
    VariantInit(&object);
    object.vt = VT_DISPATCH;
    // The pointer is borrowed without AddRef, so this variant must not be cleared. The count of 1
    // checked below shows that the conversion returned every reference it took.
    object.pdispVal = &valued;
    ASSERT_EQ(VariantChangeType(&out, &object, 0, VT_BSTR), S_OK);
    EXPECT_EQ(qvBstrToUtf8(out.bstrVal), "77");
    VariantClear(&out);
    EXPECT_EQ(valued.refs, 1u);
    // A reference read through.
    int32_t target = 9;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &target;
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(qvBstrToUtf8(out.bstrVal), "9");
    VariantClear(&out);
}

TEST(ComVariant, DispGetParamReadsLeftToRightWithTheNamedPutAndTheErrorIndex)
{
    // Call f("a", 2, "x5") with a named put argument 7: named first, then the
    // positional ones from the last to the first.
    VARIANT args[4] = {Int(7), Text("x5"), Int(2), Text("a")};
    DISPID named[1] = {DISPID_PROPERTYPUT};
    // Of 4 arguments 1 is named, which leaves 3 positions. Position p lies at args[4 - 1 - p]:
    // position 0 is args[3], "a", and position 2 is args[1], "x5".
    DISPPARAMS params{args, named, 4, 1};
    VARIANT out;
    // 99 is outside the indices 0 to 3, so a value left unwritten cannot pass for a real one.
    uint32_t argError = 99;
    ASSERT_EQ(DispGetParam(&params, 0, VT_BSTR, &out, &argError), S_OK);
    EXPECT_EQ(qvBstrToUtf8(out.bstrVal), "a");
    VariantClear(&out);
    ASSERT_EQ(DispGetParam(&params, 1, VT_BSTR, &out, &argError), S_OK);
    EXPECT_EQ(qvBstrToUtf8(out.bstrVal), "2"); // a number for a text
    VariantClear(&out);
    EXPECT_EQ(DispGetParam(&params, 2, VT_I4, &out, &argError), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 1u); // the index in rgvarg
    // Position 3 would land on args[0], but that slot belongs to the named argument, which can be
    // reached only by its DISPID.
    EXPECT_EQ(DispGetParam(&params, 3, VT_I4, &out, &argError), DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(DispGetParam(&params, -1, VT_I4, &out, &argError), DISP_E_PARAMNOTFOUND);
    ASSERT_EQ(DispGetParam(&params, DISPID_PROPERTYPUT, VT_I4, &out, &argError), S_OK);
    EXPECT_EQ(out.lVal, 7);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(DispGetParam(&none, DISPID_PROPERTYPUT, VT_BSTR, &out, &argError),
              DISP_E_PARAMNOTFOUND);
    // Missing parameters as a whole are an invalid call, distinct from a valid but empty list,
    // where the argument is merely not found.
    EXPECT_EQ(DispGetParam(nullptr, 0, VT_BSTR, &out, &argError), E_INVALIDARG);
    // params only points at args, so the texts are freed here, after the last read.
    for (VARIANT& a : args)
        VariantClear(&a);
}

} // namespace
