"""The real LibreOffice (headless soffice), driven through UNO as a user drives it.

Usage: /usr/bin/python3 libreoffice_driver.py <profile folder>

Starts soffice.bin with its own user profile (-env:UserInstallation) and a private UNO pipe,
and speaks the program's own JSON-lines bridge, so that the tests drive it as they drive the
program: {"type":"ready","pid":<soffice.bin>} once LibreOffice answers on the pipe, then for
each {"type":"invoke","id":N,"cmd":...,"body":{...}} one {"type":"reply","id":N,"ok":...}
(with "error" when not ok). Commands:

  make {path, text, picture}  a new Writer document holding text (and, when picture is not
                              0, a picture of about that many bytes that does not compress,
                              so that a save takes a while), stored at path and closed
  open {path}                 loads the document and keeps it open
  save {text}                 the open document's text becomes text, and it is saved where
                              it was loaded from, as the user's Save does
  close                       closes the document

At the end of its input it ends LibreOffice, which also ends if the driver dies.
"""
import ctypes
import json
import os
import signal
import struct
import subprocess
import sys
import time
import zlib

import uno
from com.sun.star.beans import PropertyValue
from com.sun.star.connection import NoConnectException

SOFFICE = "/usr/lib/libreoffice/program/soffice.bin"
# soffice.bin asks to be started again (as its launcher would) after it made a new profile.
RESTART = 81


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def say(line):
    print(json.dumps(line), flush=True)


def die_with_parent():
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def noise_png(path, size):
    """A valid PNG of random pixels: about `size` bytes that compression cannot shrink."""
    width = 1024
    height = max(1, size // (width * 3))
    raw = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 0)))
        f.write(chunk(b"IEND", b""))


def start(profile, pipe):
    return subprocess.Popen(
        [SOFFICE, "--headless", "--invisible", "--norestore", "--nologo", "--nodefault",
         "--accept=pipe,name=%s;urp;" % pipe, "-env:UserInstallation=" + uno.systemPathToFileUrl(profile)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=sys.stderr, preexec_fn=die_with_parent)


def main():
    profile = os.path.abspath(sys.argv[1])
    pipe = "quorvane-test-%d" % os.getpid()
    office = start(profile, pipe)
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    # Until it answers on the pipe (the caller bounds the wait).
    while True:
        if office.poll() == RESTART:
            office = start(profile, pipe)
        elif office.poll() is not None:
            print("soffice ended with %d before it answered" % office.returncode, file=sys.stderr)
            return 1
        try:
            context = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
            break
        except NoConnectException:
            time.sleep(0.05)
    desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
    say({"type": "ready", "pid": office.pid})

    document = None
    for line in sys.stdin:
        request = json.loads(line)
        command, body = request.get("cmd"), request.get("body", {})
        reply = {"type": "reply", "id": request.get("id"), "ok": True}
        try:
            if command == "make":
                made = desktop.loadComponentFromURL("private:factory/swriter", "_blank", 0, (prop("Hidden", True),))
                made.getText().setString(body["text"])
                if body.get("picture", 0):
                    png = os.path.join(profile, "noise.png")
                    noise_png(png, body["picture"])
                    provider = context.ServiceManager.createInstanceWithContext(
                        "com.sun.star.graphic.GraphicProvider", context)
                    graphic = provider.queryGraphic((prop("URL", uno.systemPathToFileUrl(png)),))
                    frame = made.createInstance("com.sun.star.text.TextGraphicObject")
                    frame.Graphic = graphic
                    # On the page, so that a later change of the text keeps it.
                    frame.AnchorType = uno.Enum("com.sun.star.text.TextContentAnchorType", "AT_PAGE")
                    frame.AnchorPageNo = 1
                    made.getText().insertTextContent(made.getText().getEnd(), frame, False)
                made.storeToURL(uno.systemPathToFileUrl(body["path"]), (prop("FilterName", "writer8"),))
                made.close(True)
            elif command == "open":
                document = desktop.loadComponentFromURL(uno.systemPathToFileUrl(body["path"]), "_blank", 0,
                                                        (prop("Hidden", True),))
                if document is None:
                    reply.update(ok=False, error="not loaded")
            elif command == "save":
                document.getText().setString(body["text"])
                document.store()
            elif command == "close":
                document.close(True)
                document = None
            else:
                reply.update(ok=False, error="unknown command %s" % command)
        except Exception as e:  # UNO's errors (an IOException from a save) are the answer
            reply.update(ok=False, error="%s: %s" % (type(e).__name__, getattr(e, "Message", e)))
        say(reply)
    try:
        desktop.terminate()
    except Exception:
        pass  # the bridge goes down with soffice
    office.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
