#!/usr/bin/env python3
"""A Secret Service of the tests' own, on a private session bus it starts itself.

Serves one collection (the default alias) holding items in memory, with the 'plain'
session algorithm only. The collection can be locked; an unlock asks through a prompt whose
answer the test chooses (dismissed, or unlocked). A test drives it over the bus through
the interface tech.tessary.quorvane.TestKeyring at /org/freedesktop/secrets.

Usage: secret_service_fake.py <folder>. Prints "<pid> <bus address>" once the service
answers, and goes on in the background until SIGTERM, or until its bus goes away; it ends
its bus with it.
"""
import os
import signal
import subprocess
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE_PATH = '/org/freedesktop/secrets'
COLLECTION_PATH = '/org/freedesktop/secrets/collection/login'
SECRET = 'org.freedesktop.Secret.'
PROPERTIES = 'org.freedesktop.DBus.Properties'
CONTROL = 'tech.tessary.quorvane.TestKeyring'


class IsLocked(dbus.DBusException):
    _dbus_error_name = 'org.freedesktop.Secret.Error.IsLocked'


class NoSuchObject(dbus.DBusException):
    _dbus_error_name = 'org.freedesktop.Secret.Error.NoSuchObject'


class NotSupported(dbus.DBusException):
    _dbus_error_name = 'org.freedesktop.DBus.Error.NotSupported'


class Keyring:
    def __init__(self):
        self.locked = False
        self.prompt_answer = 'dismiss'  # or 'unlock'
        self.lock_after_reads = 0  # lock once this many secrets were read (0: never)
        self.reads = 0
        self.prompts = 0
        self.items = {}  # path -> Item
        self.next_item = 0
        self.next_object = 0

    def secret_read(self):
        self.reads += 1
        if self.lock_after_reads and self.reads >= self.lock_after_reads:
            self.locked = True
            self.lock_after_reads = 0


class Properties(dbus.service.Object):
    """Properties.Get and GetAll from a function that gives the interface's values."""

    def values(self, interface):
        return {}

    @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        return self.values(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return dbus.Dictionary(self.values(interface), signature='sv')

    @dbus.service.method(PROPERTIES, in_signature='ssv')
    def Set(self, interface, name, value):
        pass


def secret_struct(session, value):
    return dbus.Struct((dbus.ObjectPath(session), dbus.ByteArray(b''), dbus.ByteArray(value), 'text/plain'),
                       signature='oayays')


class Item(Properties):
    def __init__(self, bus, keyring, path, attributes, label, value):
        super().__init__(bus, path)
        self.keyring = keyring
        self.path = path
        self.attributes = dict(attributes)
        self.label = label
        self.value = bytes(value)

    def values(self, interface):
        return {
            'Locked': dbus.Boolean(self.keyring.locked),
            'Attributes': dbus.Dictionary(self.attributes, signature='ss'),
            'Label': dbus.String(self.label),
            'Created': dbus.UInt64(0),
            'Modified': dbus.UInt64(0),
        }

    @dbus.service.method(SECRET + 'Item', in_signature='o', out_signature='(oayays)')
    def GetSecret(self, session):
        if self.keyring.locked:
            raise IsLocked('the collection is locked')
        value = self.value
        self.keyring.secret_read()
        return secret_struct(session, value)

    @dbus.service.method(SECRET + 'Item', in_signature='(oayays)')
    def SetSecret(self, secret):
        if self.keyring.locked:
            raise IsLocked('the collection is locked')
        self.value = bytes(secret[2])

    @dbus.service.method(SECRET + 'Item', in_signature='', out_signature='o')
    def Delete(self):
        if self.keyring.locked:
            raise IsLocked('the collection is locked')
        self.keyring.items.pop(self.path, None)
        self.remove_from_connection()
        return dbus.ObjectPath('/')


class Prompt(dbus.service.Object):
    def __init__(self, bus, keyring, path, objects):
        super().__init__(bus, path)
        self.keyring = keyring
        self.objects = objects

    @dbus.service.method(SECRET + 'Prompt', in_signature='s')
    def Prompt(self, window_id):
        self.keyring.prompts += 1
        GLib.idle_add(self.complete)

    @dbus.service.method(SECRET + 'Prompt', in_signature='')
    def Dismiss(self):
        GLib.idle_add(self.complete_dismissed)

    def complete(self):
        if self.keyring.prompt_answer == 'unlock':
            self.keyring.locked = False
            self.Completed(False, dbus.Array(self.objects, signature='o', variant_level=1))
        else:
            self.complete_dismissed()
        return False

    def complete_dismissed(self):
        self.Completed(True, dbus.Array([], signature='o', variant_level=1))
        return False

    @dbus.service.signal(SECRET + 'Prompt', signature='bv')
    def Completed(self, dismissed, result):
        pass


class Session(dbus.service.Object):
    @dbus.service.method(SECRET + 'Session', in_signature='')
    def Close(self):
        self.remove_from_connection()


class Collection(Properties):
    # Also reached through its alias, as libsecret addresses the default collection.
    SUPPORTS_MULTIPLE_OBJECT_PATHS = True

    def __init__(self, bus, keyring):
        super().__init__(bus, COLLECTION_PATH)
        self.add_to_connection(bus, '/org/freedesktop/secrets/aliases/default')
        self.bus = bus
        self.keyring = keyring

    def values(self, interface):
        return {
            'Items': dbus.Array([dbus.ObjectPath(p) for p in self.keyring.items], signature='o'),
            'Label': dbus.String('Login'),
            'Locked': dbus.Boolean(self.keyring.locked),
            'Created': dbus.UInt64(0),
            'Modified': dbus.UInt64(0),
        }

    @dbus.service.method(SECRET + 'Collection', in_signature='a{sv}(oayays)b', out_signature='oo')
    def CreateItem(self, properties, secret, replace):
        if self.keyring.locked:
            raise IsLocked('the collection is locked')
        attributes = dict(properties.get(SECRET + 'Item.Attributes', {}))
        label = str(properties.get(SECRET + 'Item.Label', ''))
        if replace:
            for item in self.keyring.items.values():
                if item.attributes == attributes:
                    item.value = bytes(secret[2])
                    item.label = label
                    return dbus.ObjectPath(item.path), dbus.ObjectPath('/')
        self.keyring.next_item += 1
        path = COLLECTION_PATH + '/' + str(self.keyring.next_item)
        self.keyring.items[path] = Item(self.bus, self.keyring, path, attributes, label, secret[2])
        return dbus.ObjectPath(path), dbus.ObjectPath('/')

    @dbus.service.method(SECRET + 'Collection', in_signature='a{ss}', out_signature='ao')
    def SearchItems(self, attributes):
        return dbus.Array([dbus.ObjectPath(p) for p in matching(self.keyring, attributes)], signature='o')


def matching(keyring, attributes):
    wanted = dict(attributes)
    return [p for p, item in keyring.items.items() if all(item.attributes.get(k) == v for k, v in wanted.items())]


class Service(Properties):
    def __init__(self, bus, keyring, collection):
        super().__init__(bus, SERVICE_PATH)
        self.bus = bus
        self.keyring = keyring
        self.collection = collection

    def values(self, interface):
        return {'Collections': dbus.Array([dbus.ObjectPath(COLLECTION_PATH)], signature='o')}

    def new_path(self, kind):
        self.keyring.next_object += 1
        return '/org/freedesktop/secrets/' + kind + '/s' + str(self.keyring.next_object)

    @dbus.service.method(SECRET + 'Service', in_signature='sv', out_signature='vo')
    def OpenSession(self, algorithm, value):
        if algorithm != 'plain':
            raise NotSupported('only the plain algorithm is offered')
        path = self.new_path('session')
        Session(self.bus, path)
        return dbus.String('', variant_level=1), dbus.ObjectPath(path)

    @dbus.service.method(SECRET + 'Service', in_signature='a{ss}', out_signature='aoao')
    def SearchItems(self, attributes):
        paths = [dbus.ObjectPath(p) for p in matching(self.keyring, attributes)]
        empty = dbus.Array([], signature='o')
        if self.keyring.locked:
            return empty, dbus.Array(paths, signature='o')
        return dbus.Array(paths, signature='o'), empty

    @dbus.service.method(SECRET + 'Service', in_signature='ao', out_signature='aoo')
    def Unlock(self, objects):
        if not self.keyring.locked:
            return dbus.Array(objects, signature='o'), dbus.ObjectPath('/')
        path = self.new_path('prompt')
        Prompt(self.bus, self.keyring, path, list(objects))
        return dbus.Array([], signature='o'), dbus.ObjectPath(path)

    @dbus.service.method(SECRET + 'Service', in_signature='ao', out_signature='aoo')
    def Lock(self, objects):
        self.keyring.locked = True
        return dbus.Array(objects, signature='o'), dbus.ObjectPath('/')

    @dbus.service.method(SECRET + 'Service', in_signature='aoo', out_signature='a{o(oayays)}')
    def GetSecrets(self, items, session):
        out = {}
        if not self.keyring.locked:
            for path in items:
                item = self.keyring.items.get(str(path))
                if item is not None:
                    out[dbus.ObjectPath(path)] = secret_struct(session, item.value)
            if out:
                self.keyring.secret_read()
        return dbus.Dictionary(out, signature='o(oayays)')

    @dbus.service.method(SECRET + 'Service', in_signature='s', out_signature='o')
    def ReadAlias(self, name):
        return dbus.ObjectPath(COLLECTION_PATH if name == 'default' else '/')

    # ---- what the tests use ----

    @dbus.service.method(CONTROL, in_signature='b')
    def SetLocked(self, locked):
        self.keyring.locked = bool(locked)

    @dbus.service.method(CONTROL, in_signature='s')
    def SetPromptAnswer(self, answer):
        self.keyring.prompt_answer = str(answer)

    @dbus.service.method(CONTROL, in_signature='i')
    def LockAfterReads(self, reads):
        self.keyring.reads = 0
        self.keyring.lock_after_reads = int(reads)

    @dbus.service.method(CONTROL, in_signature='', out_signature='ii')
    def Counts(self):
        return self.keyring.prompts, self.keyring.reads

    @dbus.service.method(CONTROL, in_signature='a{ss}s')
    def PutItem(self, attributes, value):
        self.keyring.next_item += 1
        path = COLLECTION_PATH + '/' + str(self.keyring.next_item)
        self.keyring.items[path] = Item(self.bus, self.keyring, path, attributes, 'put by the test',
                                        str(value).encode())

    @dbus.service.method(CONTROL, in_signature='', out_signature='i')
    def ItemCount(self):
        return len(self.keyring.items)


def serve(address, ready_fd):
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    keyring = Keyring()
    collection = Collection(bus, keyring)
    Service(bus, keyring, collection)
    name = dbus.service.BusName('org.freedesktop.secrets', bus)
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _conn: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    os.write(ready_fd, b'ready\n')
    os.close(ready_fd)
    loop.run()
    del name


def main():
    folder = sys.argv[1]
    socket = os.path.join(folder, 'bus')
    address = 'unix:path=' + socket
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.setsid()
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        daemon = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--nopidfile', '--address=' + address],
                                  stdin=devnull, stdout=devnull, stderr=devnull)
        try:
            for _ in range(500):
                if os.path.exists(socket):
                    break
                time.sleep(0.01)
            serve(address, write_end)
        finally:
            daemon.terminate()
            daemon.wait()
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as ready:
        line = ready.readline()
    if line.strip() != 'ready':
        sys.exit('the fake Secret Service did not start')
    print(pid, address, flush=True)


if __name__ == '__main__':
    main()
