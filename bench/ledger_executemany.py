"""Python's sqlite3 executemany of the ledger insert benchmark's rows, for comparison.

Builds the same 100,000 rows as ledger_bench's make_rows (day text, raw text, external ids)
before the clock starts, then times executemany into a freshly migrated `transactions` table with
the connection settings of the back end, in one transaction, commit included. With PER_FILE above
1 each run writes that many sources one after the other into the same file, as the benchmark's
iterations do, and takes their mean. Prints the median of the runs in seconds.

usage: python3 bench/ledger_executemany.py SCHEMA.sql FOLDER [ROWS] [RUNS] [PER_FILE]
"""
import datetime
import hashlib
import json
import os
import sqlite3
import sys
import time


def make_rows(n, source_id, salt=0):
    start = datetime.date(2015, 1, 1)
    seen = {}
    rows = []
    for i in range(n):
        day = (start + datetime.timedelta(days=i % 3000)).isoformat()
        kind = "cash" if i % 5 == 0 else "trade"
        key = "IE00B5BMR0%d" % (i % 97)
        name = "Instrument %d" % (i % 97)
        quantity = float(i % 13) + 0.25
        price = 10.0 + (i % 1000) / 8.0
        amount = -quantity * price - salt
        currency = "EUR"
        amount_eur = amount
        raw = json.dumps({"orderId": str(i), "movesCash": True})
        text = "|".join(["xtb", day, kind, key, repr(quantity), repr(price), repr(amount), currency, repr(amount_eur)])
        digest = hashlib.sha1(text.encode()).hexdigest()
        seen[digest] = seen.get(digest, 0) + 1
        ext = digest if seen[digest] == 1 else "%s#%d" % (digest, seen[digest])
        rows.append(("local", source_id, i, day, "Broker", "xtb", kind, key, name, quantity, amount_eur, amount,
                     price, None, currency, raw, ext))
    return rows


INSERT = ("INSERT INTO transactions (owner_sid, source_id, seq, date, source, broker, kind, instrument_key, name, "
          "quantity, amount_eur, amount, price, fee_eur, currency, raw, external_id) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")


def main():
    schema = open(sys.argv[1], encoding="utf-8").read()
    folder = sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    per_file = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    times = []
    for run in range(runs):
        path = os.path.join(folder, "ledger-py%d.db" % run)
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)
        conn = sqlite3.connect(path)
        for p in ("journal_mode=WAL", "synchronous=NORMAL", "foreign_keys=ON", "busy_timeout=5000"):
            conn.execute("PRAGMA " + p).fetchall()
        conn.executescript(schema)
        spent = 0.0
        for k in range(per_file):
            cur = conn.execute("INSERT INTO sources (owner_sid, label, kind, filename, raw_content, enabled, uploaded_at) "
                               "VALUES ('local', ?, 'xtb', 'S.csv', 'statement text', 1, '2026-01-01 00:00:00.000000')",
                               ("S%d" % k,))
            conn.commit()
            rows = make_rows(n, cur.lastrowid)
            start = time.perf_counter()
            with conn:
                conn.executemany(INSERT, rows)
            spent += time.perf_counter() - start
        times.append(spent / per_file)
        conn.close()
    times.sort()
    print(times[len(times) // 2])


if __name__ == "__main__":
    main()
