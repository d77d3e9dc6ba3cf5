// What the test pages share: the plug-in element, lines to the shell
// (qvshell.print, or nothing in a browser without it), method calls that
// print their results as the test host qvhost prints them, and the page's
// parameters from its address (?name=value&...).
var qv = document.getElementById('plugin');

function say(line) {
    if (window.qvshell)
        qvshell.print(line);
}

function param(name, fallback) {
    var m = new RegExp('[?&]' + name + '=([^&]*)').exec(location.search);
    return m ? decodeURIComponent(m[1]) : fallback;
}

// Calls a method of the plug-in with exactly the arguments given (the
// plug-in refuses other counts) and prints "Method = result" or
// "Method = error" (a script error).
function call(method) {
    var a = Array.prototype.slice.call(arguments, 1);
    var r;
    try {
        switch (a.length) {
        case 0: r = qv[method](); break;
        case 1: r = qv[method](a[0]); break;
        case 2: r = qv[method](a[0], a[1]); break;
        case 3: r = qv[method](a[0], a[1], a[2]); break;
        default: r = qv[method](a[0], a[1], a[2], a[3]); break;
        }
    } catch (e) {
        say(method + ' = error');
        return undefined;
    }
    say(method + ' = ' + (r === undefined ? 'undefined' : r));
    return r;
}

// The element's rectangle in page pixels: "x y w h".
function area() {
    var r = qv.getBoundingClientRect();
    return Math.round(r.left) + ' ' + Math.round(r.top) + ' ' + Math.round(r.width) + ' ' +
        Math.round(r.height);
}
