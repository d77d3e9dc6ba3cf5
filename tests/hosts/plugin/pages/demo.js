// demo.html's script: the same steps on either host.
var failed = [];
var events = [];

function check(what, ok) {
    say('check ' + what + (ok ? ' ok' : ' FAILED'));
    if (!ok)
        failed.push(what);
}

function finish() {
    if (window.qvshell)
        qvshell.done(failed.length ? 'fail: ' + failed.join(', ') : 'pass');
}

qv.OnReply = function (object, error, data, p) {
    say('OnReply object=' + object + ' error=' + error + ' param=' + p);
};
qv.OnExtRequest = function (object, method, data, handle, peer) {
    say('OnExtRequest object=' + object + ' method=' + method + ' data=' + data);
    events.push(method + ' ' + data);
    return '7';
};
say('host ' + host);
qv.Control = 'Type=1;Update=0';
qv.Node = 'MaxPeer=8';
qv.Local = 'Addr=127.0.0.1:' + param('local', '0');
qv.Server = 'Name=server;Addr=127.0.0.1:9';
qv.Class = 'QV_CLASS_Data:4';
check('Start', call('Start', 0) === 1);
var text = 'Gr\u00fc\u00dfe \u8bf7 \ud83d\ude00 (a){b}';
check('OML round trip', call('omlDecode', call('omlEncode', text)) === text);
var element = call('omlNewEle', 'name', 'cls', 'content');
check('OML element', call('omlGetContent', element, 'name') === 'content' &&
                     call('omlGetClass', element, 'name') === 'cls');
check('ObjectAdd', call('ObjectAdd', 'box', 'QV_CLASS_Data', '', 0) === 1);
check('ObjectGetClass', call('ObjectGetClass', 'box') === 'QV_CLASS_Data');
check('ObjectEnum', call('ObjectEnum', '', 'QV_CLASS_Data') === 'box');
call('ObjectDelete', 'box');
check('ObjectDelete', call('ObjectGetClass', 'box') === '');
check('Version', call('utilCmd', 'Version', '') !== '');
check('HttpConfig',
      call('utilCmd', 'HttpConfig', '(Addr){0:0:0:127.0.0.1:' + param('http', '0') + ':0}') === '1');
check('HttpAdd', call('utilCmd', 'HttpAdd', '(URL){demo.txt}(Local){' + param('file', '') + '}') ===
                 '1');
// The page's own request to the shared file: the server's events come
// back through OnExtRequest (method 34: 1 the request, 2 its end).
var picture = new Image();
picture.src = 'http://127.0.0.1:' + param('http', '0') + '/demo.txt';
var waited = 0;
(function poll() {
    var ended = events.indexOf('34 (URL){demo.txt}(Event){2}') >= 0;
    if (ended || waited >= 15000) {
        check('HTTP events', ended && events[0] === '34 (URL){demo.txt}(Event){1}');
        finish();
        return;
    }
    waited += 100;
    setTimeout(poll, 100);
})();
