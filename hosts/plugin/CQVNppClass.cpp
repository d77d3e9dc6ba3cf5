// The script interface of an instance: the page's methods with the
// plug-in's argument rules (counts must match; a text that is not a String
// answers "" for the oml methods and is a script error elsewhere), and the
// eight write-only properties.
#include "CQVNppClass.h"

#include <cstring>

#include "qvNppBrowser.h"
#include "qvNppVariant.h"

namespace {

// The identifier's name, freed with the browser's memory.
class IdentifierName {
public:
    explicit IdentifierName(NPIdentifier id) : m_name(qvNpnUTF8FromIdentifier(id)) { }
    ~IdentifierName() { qvNpnMemFree(m_name); }
    // A copy would free the same name twice.
    IdentifierName(const IdentifierName&) = delete;
    IdentifierName& operator=(const IdentifierName&) = delete;
    const char* Get() const { return m_name; }

private:
    NPUTF8* m_name;
};

// The plug-in's methods: the page's vocabulary less the control's own.
const QVPageMethod* FindMethod(const char* name)
{
    const QVPageMethod* method = qvPageMethod(name);
    // Vocabulary methods without the plugin flag count as unknown, so HasMethod and Invoke agree
    // on what the page can call.
    return method && method->plugin ? method : nullptr;
}

void SetAnswer(const QVPageAnswer& answer, NPVariant* result)
{
    if (answer.kind == QVPageResult::Int)
        qvNppVariantSetInt(result, answer.value);
    else if (answer.kind == QVPageResult::Text)
        qvNppVariantSetString(result, answer.text.c_str());
    else
        qvNppVariantSetVoid(result);
}

} // namespace

bool CQVNppClass::HasMethod(NPIdentifier name)
{
    IdentifierName n(name);
    return n.Get() && FindMethod(n.Get());
}

bool CQVNppClass::HasProperty(NPIdentifier name)
{
    IdentifierName n(name);
    return qvPageProperty(n.Get()) != nullptr;
}

bool CQVNppClass::SetProperty(NPIdentifier name, const NPVariant* value)
{
    IdentifierName n(name);
    const QVPageProperty* property = qvPageProperty(n.Get());
    if (!property || !value)
        return false;
    if (!property->callback) {
        // The property counts as set only if the value yields a text and Assign answers 1.
        CQVNppString copy;
        return copy.Set(*value) && m_page.Text(property->prop)->Assign(copy.Str()) == 1;
    }
    // Null or a non-object is refused, and the function set before stays in place.
    if (value->type != NPVariantType_Object || !value->value.objectValue)
        return false;
    NPObject*& slot = property->prop == QVPageProp::OnExtRequest ? m_onExtRequest : m_onReply;
    NPObject* old = slot;
    // Retain comes before release: setting a function held only here again takes its count from 1
    // to 2 and back to 1, where the other order would free it. The slot already holds the new
    // function when the old one goes.
    slot = qvNpnRetainObject(value->value.objectValue);
    qvNpnReleaseObject(old);
    return true;
}

bool CQVNppClass::Invoke(NPIdentifier name, const NPVariant* args, uint32_t count,
                         NPVariant* result)
{
    IdentifierName n(name);
    const QVPageMethod* method = FindMethod(n.Get());
    if (!method || !result)
        return false;
    return InvokeMethod(*method, args, count, result);
}

bool CQVNppClass::InvokeMethod(const QVPageMethod& method, const NPVariant* args, uint32_t count,
                               NPVariant* result)
{
    // The holders live until the return, because texts points at what they hold while the page
    // core runs. Places no argument fills keep "" and 0, which is also all that a method with rule
    // Any receives.
    CQVNppString holders[kQVPageMaxTexts];
    const char* texts[kQVPageMaxTexts] = {"", "", "", "", ""};
    int32_t ints[kQVPageMaxInts] = {0, 0};
    if (method.rule != QVPageArgRule::Any) {
        // method.args has one letter per argument, 'i' for an integer and any other for a text.
        // With three letters and 'i' in the middle, args[0] and args[2] fill texts[0] and
        // texts[1], args[1] fills ints[0] with defaults[0] as its fallback, and a count of 2 or 4
        // is refused.
        if (count != strlen(method.args) || (count && !args))
            return false;
        uint32_t nText = 0, nInt = 0;
        for (uint32_t i = 0; i < count; i++) {
            if (method.args[i] == 'i') {
                ints[nInt] = qvNppVariantToInt(&args[i], method.defaults[nInt]);
                ++nInt;
                continue;
            }
            if (!holders[nText].Set(args[i])) {
                if (method.rule != QVPageArgRule::Lenient)
                    return false;
                // The lenient answer is given without calling the page core, and the arguments
                // after this one are not looked at.
                qvNppVariantSetString(result, "");
                return true;
            }
            texts[nText] = holders[nText].Str();
            ++nText;
        }
    }
    QVPageAnswer answer;
    m_page.Call(method, texts, ints, &answer);
    SetAnswer(answer, result);
    return true;
}
