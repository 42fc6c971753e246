"""A kestrum.iban loaded in a child process where kontocheck cannot be imported.

Requests are JSON lines [name, args, kwargs]; answers ["ok", value] or
["raise", exception class name, message]. "_state" answers
[kontocheck_version, log records of the set-up].
"""
import json
import logging
import sys

sys.modules['kontocheck'] = None  # import kontocheck now raises ImportError

records = []


class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.levelname, record.name, record.getMessage()])


logging.getLogger('kestrum').addHandler(Keep())
logging.getLogger('kestrum').setLevel(logging.DEBUG)

import kestrum.iban as iban  # noqa: E402

for line in sys.stdin:
    name, args, kwargs = json.loads(line)
    if name == '_state':
        out = ['ok', [iban.kontocheck_version, records]]
    else:
        try:
            out = ['ok', getattr(iban, name)(*args, **kwargs)]
        except Exception as e:  # answered to the test, which judges it
            out = ['raise', type(e).__name__, str(e)]
    print(json.dumps(out), flush=True)
