// HTTP heads of the relay tunnels: the proxy CONNECT request and its
// answer, the HTTP tunnel's GET and POST heads and the relay's GET answer
// with its cookie line. The engine's tunnels compose and read them here,
// and the relay server reads and writes the same heads, so both ends share
// one parser; the heads themselves are read with qvHttpHead.h (its status
// and cookie lines are at most QV_HTTP_LINE_MAX bytes).
//
// Plain functions on caller buffers: usable on any thread without a lock.
#pragma once
#include <cstdint>

#include "QVNetAddr.h"
#include "qvHttpHead.h"

// The cookie header of the relay's HTTP form.
constexpr const char* QV_HTTP_COOKIE = "qvRelay-Cookie:";

// "qvRelay-Cookie:17/4242" (blanks allowed after the colon) -> 17, 4242.
// 1, or 0 without a ':', without a '/' after it, or when either side is
// not a decimal number below 2^32.
int qvHttpCookieParse(const char* line, uint32_t* first, uint32_t* second);

// 1 when the status line has "200" directly after its first blank
// ("HTTP/1.0 200 Connection established").
int qvHttpStatusOk(const char* line);

// ---- Requests the engine sends ----
// Each writes the head with its terminator into out and answers its
// length, or 0 when it did not fit.

// "CONNECT <relay> HTTP/1.1" with Host and User-Agent; the Basic
// credentials of user:password follow only when user is not empty.
uint32_t qvHttpConnectHead(char* out, uint32_t size, const QVNetAddr* relay, const char* user,
                           const char* password);
// The GET head of the HTTP tunnel (cookie 0/0).
uint32_t qvHttpGetHead(char* out, uint32_t size, const QVNetAddr* relay);
// The POST head of the HTTP tunnel with the cookie of the GET answer.
uint32_t qvHttpPostHead(char* out, uint32_t size, const QVNetAddr* relay, uint32_t cookie1,
                        uint32_t cookie2);
