/*
 * Holds the page's methods and properties as two constant tables, each searched from top to bottom
 * by exact name. A method row is filled by position in the order of QVPageMethod's fields, so a
 * new field there shifts the rows unless it goes last. In ObjectRequest, for example, "titt" takes
 * text, integer, text, text; 0xFFFF is the default of its one integer, and QV_ERR_SYSTEM is its
 * answer without an engine.
 */
#include "QVPageVocabulary.h"

#include <cstring>

#include "IQVClass.h"

namespace {

using Op = QVPageOp;
using R = QVPageResult;
using A = QVPageArgRule;

// ObjectRequest answers 1 (node not running) without an engine: its 0
// means that the request was taken.
const QVPageMethod kMethods[] = {
    {"omlEncode", Op::OmlEncode, "t", {0, 0}, R::Text, 0, A::Lenient, true},
    {"omlDecode", Op::OmlDecode, "t", {0, 0}, R::Text, 0, A::Lenient, true},
    {"omlSetName", Op::OmlSetName, "ttt", {0, 0}, R::Text, 0, A::Lenient, false},
    {"omlSetClass", Op::OmlSetClass, "ttt", {0, 0}, R::Text, 0, A::Lenient, true},
    {"omlSetContent", Op::OmlSetContent, "ttt", {0, 0}, R::Text, 0, A::Lenient, true},
    {"omlNewEle", Op::OmlNewEle, "ttt", {0, 0}, R::Text, 0, A::Lenient, true},
    {"omlGetEle", Op::OmlGetEle, "ttii", {0, 0}, R::Text, 0, A::Lenient, true},
    {"omlDeleteEle", Op::OmlDeleteEle, "ttii", {0, 0}, R::Text, 0, A::Lenient, true},
    {"omlGetName", Op::OmlGetName, "tt", {0, 0}, R::Text, 0, A::Lenient, true},
    {"omlGetClass", Op::OmlGetClass, "tt", {0, 0}, R::Text, 0, A::Lenient, true},
    {"omlGetContent", Op::OmlGetContent, "tt", {0, 0}, R::Text, 0, A::Lenient, true},
    {"omlInsertEle", Op::OmlInsertEle, "ttittt", {0, 0}, R::Text, 0, A::Lenient, false},
    {"ObjectAdd", Op::ObjectAdd, "ttti", {0, 0}, R::Int, 0, A::Strict, true},
    {"ObjectDelete", Op::ObjectDelete, "t", {0, 0}, R::Void, 0, A::Strict, true},
    {"ObjectEnum", Op::ObjectEnum, "tt", {0, 0}, R::Text, 0, A::Strict, true},
    {"ObjectGetClass", Op::ObjectGetClass, "t", {0, 0}, R::Text, 0, A::Strict, true},
    {"ObjectSetGroup", Op::ObjectSetGroup, "tt", {0, 0}, R::Int, 0, A::Strict, true},
    {"ObjectGetGroup", Op::ObjectGetGroup, "t", {0, 0}, R::Text, 0, A::Strict, true},
    {"ObjectSync", Op::ObjectSync, "tti", {0, 0}, R::Int, 0, A::Strict, true},
    {"ObjectRequest",
     Op::ObjectRequest,
     "titt",
     {0xFFFF, 0},
     R::Int,
     QV_ERR_SYSTEM,
     A::Strict,
     true},
    {"ObjectExtReply", Op::ObjectExtReply, "titi", {0, 0}, R::Int, 0, A::Strict, true},
    {"utilCmd", Op::UtilCmd, "tt", {0, 0}, R::Text, 0, A::Strict, true},
    {"utilGetWndRect", Op::UtilGetWndRect, "", {0, 0}, R::Text, 0, A::Any, true},
    {"Start", Op::Start, "i", {0, 0}, R::Int, 0, A::Any, true},
    {"PumpMessage", Op::PumpMessage, "i", {0, 0}, R::Int, 0, A::Strict, false},
};

// The rows keep the order of QVPageProp, with the texts ahead of the callbacks. A new option text
// belongs before OnExtRequest, and kQVPageTexts has to grow with it.
const QVPageProperty kProperties[] = {
    {"Class", QVPageProp::Class, false},
    {"Local", QVPageProp::Local, false},
    {"Server", QVPageProp::Server, false},
    {"Control", QVPageProp::Control, false},
    {"Node", QVPageProp::Node, false},
    {"Relay", QVPageProp::Relay, false},
    {"OnExtRequest", QVPageProp::OnExtRequest, true},
    {"OnReply", QVPageProp::OnReply, true},
};

} // namespace

// The result points into the constant table, so callers neither free it nor need to copy it. A
// null name matches no row and gives null, as does "start" for "Start".
const QVPageMethod* qvPageMethod(const char* name)
{
    for (const QVPageMethod& m : kMethods)
        if (name && std::strcmp(name, m.name) == 0)
            return &m;
    return nullptr;
}

// Works like the method lookup, but over the properties; the two tables are separate, so a
// method's name gives null here.
const QVPageProperty* qvPageProperty(const char* name)
{
    for (const QVPageProperty& p : kProperties)
        if (name && std::strcmp(name, p.name) == 0)
            return &p;
    return nullptr;
}
