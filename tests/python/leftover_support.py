"""Leftovers of writers killed in the middle of a write, made by hand in
the atomic writer's form (no tests here)."""
import os
import time

OLD = 2 * 3600  # seconds: older than any live write
FRESH = 60


def temp_name(base, digits='0123456789abcdef'):
    """The name of the atomic writer's temporary file or folder for `base`."""
    return '.%s.kestrum-%s.tmp' % (base, digits)


def look_alikes(base):
    """Names of other owners, one step off the writer's form."""
    return ['%s.tmp' % base, '.%s.0123456789abcdef.tmp' % base, temp_name(base, '0123456789ABCDEF'),
            temp_name(base)[1:], temp_name(base) + '~']


def plant(path, folder=False, age=OLD):
    """A temporary file (or folder holding one file) modified `age` seconds ago."""
    if folder:
        path.mkdir()
        (path / 'inside').write_bytes(b'half')
    else:
        path.write_bytes(b'half')
    when = time.time() - age
    os.utime(path, (when, when), follow_symlinks=False)
