"""EBICS order-data coding and signatures, each against its direct baseline.

1. pack/unpack (zlib, AES-128-CBC, Base64) of a 20 MB statement file called
   from Python, against the same steps done directly with zlib and OpenSSL in
   C (bench_ebics_coding, which also times the core functions without Python).
2. X002 signatures with a 2048-bit key called from Python, against the
   signing rate that `openssl speed rsa2048` reports.

The statement file is the standard MT940 workload (bench/data/mt940_10000.sta,
generated when missing) repeated to 20 MB. Needs a development build with the
test-only modules (scripts/dev-build.sh NAME):

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_ebics.py [--repeat N]
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE / 'data'
WORKLOAD = DATA / 'mt940_10000.sta'
GENERATOR = HERE / 'workloads' / 'gen_statements.py'
SIZE = 20 * 1000 * 1000


def build_dir():
    for entry in sys.path:
        if entry and (pathlib.Path(entry) / 'kestrum').is_dir() and (pathlib.Path(entry) / 'testing').is_dir():
            return pathlib.Path(entry)
    sys.exit('no development build with test-only modules on PYTHONPATH')


def use_testing_modules():
    """The test-only modules of the development build on PYTHONPATH put at
    the front of the path; returns the build's folder."""
    build = build_dir()
    sys.path.insert(0, str(build / 'testing'))
    return build


def statement_file():
    if not WORKLOAD.exists():
        DATA.mkdir(exist_ok=True)
        subprocess.run([sys.executable, str(GENERATOR), '--out', str(DATA)], check=True, stdout=subprocess.DEVNULL)
    base = WORKLOAD.read_bytes()
    data = (base * (SIZE // len(base) + 1))[:SIZE]
    path = DATA / 'statements_20mb.sta'
    if not path.exists() or path.stat().st_size != SIZE:
        path.write_bytes(data)
    return path, data


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def openssl_sign_rate(seconds):
    out = subprocess.run(['openssl', 'speed', '-seconds', str(seconds), 'rsa2048'], capture_output=True,
                         text=True, check=True).stdout
    # "rsa 2048 bits 0.000612s 0.000018s   1634.7  55341.2"
    m = re.search(r'^rsa\s+2048 bits\s+\S+\s+\S+\s+([\d.]+)\s+([\d.]+)', out, re.M)
    return float(m.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--repeat', type=int, default=3)
    parser.add_argument('--seconds', type=int, default=3)
    args = parser.parse_args()
    build = use_testing_modules()
    import _kestrum_ebics_keys as ek

    path, data = statement_file()
    key = bytes(range(1, 17))
    packed = ek.pack(data, key)
    assert ek.unpack(packed, key) == data
    py_pack = best(lambda: ek.pack(data, key), args.repeat)
    py_unpack = best(lambda: ek.unpack(packed, key), args.repeat)
    out = subprocess.run([str(build / 'bench_ebics_coding'), str(path), str(args.repeat)], capture_output=True,
                         text=True, check=True).stdout.split()
    c_pack, c_unpack, core_pack, core_unpack = map(float, out)
    print('order data: %d bytes -> %d characters packed' % (len(data), len(packed)))
    print('pack    from Python %.3f s, core %.3f s, direct C %.3f s: %.2f x' %
          (py_pack, core_pack, c_pack, py_pack / c_pack))
    print('unpack  from Python %.3f s, core %.3f s, direct C %.3f s: %.2f x' %
          (py_unpack, core_unpack, c_unpack, py_unpack / c_unpack))

    signer = ek.EbicsKey.new('X002', 2048)
    message = b'<ds:SignedInfo>' + b'x' * 500 + b'</ds:SignedInfo>'
    count, start = 0, time.perf_counter()
    while time.perf_counter() - start < args.seconds:
        for _ in range(50):
            signer.sign(message)
        count += 50
    rate = count / (time.perf_counter() - start)
    reference = openssl_sign_rate(args.seconds)
    print('X002 sign from Python %.1f/s, openssl speed rsa2048 %.1f/s: %.0f %%' % (rate, reference,
                                                                                  100 * rate / reference))


if __name__ == '__main__':
    main()
