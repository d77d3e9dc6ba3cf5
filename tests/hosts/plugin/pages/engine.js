// engine.html's script. What bob's messages (the data of Data messages and
// calls) ask of the page:
//   n1 .. n20        a burst: the page checks that they come in order
//   answer 7 | answer undefined | answer 2.9     what OnExtRequest returns
//   answer later     returns "-1", answers with ObjectExtReply 300 ms later
//   reload           the page reloads inside the callback (events queued)
//   remove           the page removes the plug-in inside the callback, and
//                    ends ("npp pass") when no event comes after it
var burst = [];
var failed = '';
var removed = false;

function state(text) {
    document.title = 'npp ' + text;
    say('state ' + text);
}

function fail(why) {
    failed = failed || why;
    state('fail: ' + why);
}

function interfaceChecks() {
    if (typeof qv.Start !== 'function')
        fail('no Start');
    // Properties are write-only: reading one gives undefined.
    qv.Control = 'Type=0';
    if (qv.Control !== undefined)
        fail('Control read back');
    // A number for a text: "" from an oml method, a script error from the others.
    if (call('omlGetName', '(x){1}', 5) !== '')
        fail('omlGetName with a number');
    if (call('ObjectGetGroup', 5) !== undefined)
        fail('ObjectGetGroup with a number');
    var text = 'Grüße 请 \ud83d\ude00 (a){b}';
    if (call('omlDecode', call('omlEncode', text)) !== text)
        fail('UTF-8 texts changed');
}

function answerOf(object, data, handle) {
    if (data === 'answer 7')
        return '7';
    if (data === 'answer undefined')
        return undefined;
    if (data === 'answer 2.9')
        return 2.9;
    if (data === 'answer later') {
        setTimeout(function () { call('ObjectExtReply', object, 0, 'pong', handle); }, 300);
        return '-1';
    }
    return 0;
}

qv.OnReply = function (object, error, data, p) {
    say('OnReply object=' + object + ' error=' + error + ' data=' + data + ' param=' + p);
    if (p !== 'login')
        return;
    if (error !== 0)
        return fail('login ' + error);
    call('ObjectAdd', 'bob', 'QV_CLASS_Peer', '', 0);
    call('ObjectAdd', 'chat', 'QV_CLASS_Data', 'bob', 0);
    call('ObjectRequest', 'chat', 32, 'ready', 'r');
    state('ready');
};

qv.OnExtRequest = function (object, method, data, handle, peer) {
    say('OnExtRequest object=' + object + ' method=' + method + ' data=' + data + ' handle=' +
        handle + ' peer=' + peer);
    if (removed)
        fail('an event after the removal');
    var n = /^n([0-9]+)$/.exec(data);
    if (n) {
        burst.push(Number(n[1]));
        if (burst.length === 20) {
            var inOrder = burst.every(function (v, i) { return v === i + 1; });
            say(inOrder ? 'burst in order' : 'burst out of order: ' + burst.join(','));
            burst = [];
        }
        return 0;
    }
    if (data === 'reload') {
        location.reload();
        return 0;
    }
    if (data === 'remove') {
        removed = true;
        qv.parentNode.removeChild(qv);
        say('removed');
        setTimeout(function () {
            if (!failed)
                state('pass');
            if (window.qvshell)
                qvshell.done(failed ? 'fail' : 'pass');
        }, 1500);
        return 0;
    }
    return answerOf(object, data, handle);
};

interfaceChecks();
qv.Control = 'Type=1;Update=0';
qv.Node = 'MaxPeer=16';
qv.Local = 'Addr=' + param('local', '127.0.0.1:0');
qv.Server = 'Name=server;Addr=' + param('server', '');
qv.Class = 'QV_CLASS_Data:16';
if (call('Start') !== 1)
    fail('Start');
call('ObjectAdd', 'alice', 'QV_CLASS_Peer', '', 1);
call('ObjectRequest', 'server', 32, '(User){alice}(Pass){' + param('pass', '') + '}(Param){}',
     'login');
