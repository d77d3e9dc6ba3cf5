#!/usr/bin/python3
# A small browser on QtWebKit 5.212 for the plug-in's tests and the main
# job: it opens one page with plug-ins on, in a window of the size asked
# (under the caller's X server: a private Xvfb in tests), and gives the
# page an object "qvshell" to report through:
#
#   qvshell.print(text)                 a line on standard output
#   qvshell.shot(name, x, y, w, h)      the view's rectangle (page pixels)
#                                       as DIR/name.ppm; prints "shot NAME = 1"
#   qvshell.done(text)                  prints "done TEXT"; with --exit-on-done
#                                       the shell closes the page and ends
#
# Lines on standard input drive the page: JavaScript run in its main frame,
# or ":shot NAME X Y W H", ":reload", ":quit". At the end (end of input
# with --live, done, --timeout, or :quit) the page is closed first, so its
# plug-ins are destroyed as a browser destroys them, then the shell ends.
#
#   qvwebshell.py [--size WxH] [--shots DIR] [--timeout S] [--live]
#                 [--exit-on-done] URL
#
# Exit status: 0, or 3 when the timeout ended it, 2 for a wrong command line.
import argparse
import os
import sys

from PyQt5.QtCore import QObject, QRect, QSocketNotifier, QTimer, QUrl, pyqtSlot
from PyQt5.QtWebKit import QWebSettings
from PyQt5.QtWebKitWidgets import QWebView
from PyQt5.QtWidgets import QApplication


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Shell(QObject):
    def __init__(self, app, view, args):
        super().__init__()
        self.app = app
        self.view = view
        self.args = args
        self.status = 0
        self.pending = b""
        self.ended = False

    @pyqtSlot(str)
    def print(self, text):
        out(text)

    @pyqtSlot(str, int, int, int, int, result=bool)
    def shot(self, name, x, y, w, h):
        ok = False
        if self.args.shots and name.replace("-", "").replace("_", "").isalnum():
            image = self.view.grab(QRect(x, y, w, h)).toImage()
            path = os.path.join(self.args.shots, name + ".ppm")
            part = path + ".part"
            ok = image.save(part, "PPM") and os.rename(part, path) is None
        out("shot %s = %d" % (name, 1 if ok else 0))
        return ok

    @pyqtSlot(str)
    def done(self, text):
        out("done " + text)
        if self.args.exit_on_done:
            QTimer.singleShot(0, self.end)

    def expose(self):
        self.view.page().mainFrame().addToJavaScriptWindowObject("qvshell", self)

    def loaded(self, ok):
        out("loaded " + ("ok" if ok else "failed"))

    def line(self, text):
        if text.startswith(":shot "):
            parts = text.split()
            if len(parts) == 6:
                self.shot(parts[1], *[int(p) for p in parts[2:]])
        elif text == ":reload":
            self.view.reload()
        elif text == ":quit":
            self.end()
        elif text.strip():
            self.view.page().mainFrame().evaluateJavaScript(text)

    def readable(self, fd):
        data = os.read(fd, 65536)
        if not data:
            self.notifier.setEnabled(False)
            self.end()
            return
        self.pending += data
        while b"\n" in self.pending:
            line, self.pending = self.pending.split(b"\n", 1)
            self.line(line.decode("utf-8", "replace"))

    def timeout(self):
        out("timeout")
        self.status = 3
        self.end()

    def end(self):
        if self.ended:
            return
        self.ended = True
        # The page goes first: its plug-ins are destroyed (NPP_Destroy)
        # while the browser still runs, as when a window closes.
        self.view.setHtml("")
        QTimer.singleShot(300, self.finish)

    def finish(self):
        self.view.close()
        self.view.deleteLater()
        QTimer.singleShot(100, self.app.quit)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--shots", default="")
    parser.add_argument("--timeout", type=float, default=0)
    parser.add_argument("--live", action="store_true")
    parser.add_argument("--exit-on-done", action="store_true")
    parser.add_argument("url")
    args = parser.parse_args()
    try:
        width, height = [int(v) for v in args.size.split("x")]
    except ValueError:
        return 2
    app = QApplication(sys.argv[:1])
    settings = QWebSettings.globalSettings()
    settings.setAttribute(QWebSettings.PluginsEnabled, True)
    settings.setAttribute(QWebSettings.JavascriptEnabled, True)
    view = QWebView()
    view.resize(width, height)
    shell = Shell(app, view, args)
    frame = view.page().mainFrame()
    frame.javaScriptWindowObjectCleared.connect(shell.expose)
    view.loadFinished.connect(shell.loaded)
    if args.live:
        shell.notifier = QSocketNotifier(0, QSocketNotifier.Read)
        shell.notifier.activated.connect(shell.readable)
    if args.timeout > 0:
        QTimer.singleShot(int(args.timeout * 1000), shell.timeout)
    view.show()
    url = QUrl(args.url)
    if not url.scheme():
        url = QUrl.fromLocalFile(os.path.abspath(args.url))
    view.load(url)
    app.exec_()
    return shell.status


if __name__ == "__main__":
    sys.exit(main())
