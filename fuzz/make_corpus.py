#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: a few valid exchanges, replies
and settings in each target's input format (see the comment at the top of each
target). Findings kept as regression inputs live beside the seeds and are left
alone. Usage: fuzz/make_corpus.py"""

from pathlib import Path

HERE = Path(__file__).resolve().parent
EXAMPLES = HERE.parent / "examples"


def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(body: bytes) -> bytes:
    crc = crc16(body)
    return body + bytes([crc & 0xFF, crc >> 8])


def reply(slave: int, registers) -> bytes:
    body = bytes([slave, 0x03, 2 * len(registers)])
    for value in registers:
        body += bytes([value >> 8, value & 0xFF])
    return with_crc(body)


def write(target: str, name: str, data: bytes) -> None:
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


# --- master_stream_fuzz: slave byte, then operations -------------------------
def request(first: int, count: int) -> bytes:
    return bytes([0, first >> 8, first & 0xFF, count])


def valid_reply(registers, chunk: int) -> bytes:
    out = bytes([1, 0])  # opcode, how: whole and unspoiled
    for value in registers:
        out += bytes([value >> 8, value & 0xFF])
    return out + bytes([chunk])


def spoiled_reply(how: int, registers, chunk: int, before=b"", after=b"") -> bytes:
    """how: 1 flips the bit `after` names, 2 replies with the register count
    `before` names, 3 appends the bytes `after` gives (length byte first), 4 cuts
    the reply in half."""
    out = bytes([1, how]) + before
    for value in registers:
        out += bytes([value >> 8, value & 0xFF])
    return out + after + bytes([chunk])


TICK_LATE, TICK_EARLY, REFUSE_TOGGLE = bytes([4]), bytes([5]), bytes([7])
UA_TO_IC = [0x0021, 0x95E8, 0x0021, 0x9A98, 0x0021, 0x9F48, 0, 50000, 0, 50000, 0, 50000]
BLOCK_366 = UA_TO_IC + list(range(32))

write("master_stream_fuzz", "round_whole_bytewise_chunked",
      bytes([0]) + request(7, 4) + valid_reply([1, 2, 3, 4], 0) +
      request(366, 44) + valid_reply(BLOCK_366, 1) +
      request(4096, 2) + valid_reply([0, 10], 7) + TICK_LATE)

write("master_stream_fuzz", "next_request_from_hand_over",
      bytes([0]) + bytes([6, 366 >> 8, 366 & 0xFF, 44]) + request(7, 4) +
      valid_reply([1, 2, 3, 4], 0) + valid_reply(BLOCK_366, 3) +
      bytes([6, 0, 0, 0]) + valid_reply(BLOCK_366, 0))

write("master_stream_fuzz", "faults_of_every_kind",
      bytes([16]) +
      request(7, 4) + spoiled_reply(1, [1, 2, 3, 4], 0, after=bytes([41])) +    # CRC
      request(7, 4) + spoiled_reply(1, [1, 2, 3, 4], 0, after=bytes([13])) +    # function
      request(7, 4) + spoiled_reply(3, [1, 2, 3, 4], 2, after=bytes([1, 0xAA, 0xBB])) +  # trailing
      request(7, 4) + valid_reply([1, 2, 3, 4], 0) + bytes([2, 3, 0x11, 0x03, 0x08]) +  # unsolicited
      request(7, 4) + bytes([3, 2, 1]) +                                        # exception
      request(7, 4) + TICK_EARLY + TICK_LATE +                                  # time-out
      request(7, 4) + spoiled_reply(4, [1, 2, 3, 4], 0) + TICK_LATE +           # half a reply
      request(366, 44) + spoiled_reply(2, [5, 6], 0, before=bytes([2])))        # wrong length

# Bit 3 of an opcode puts a silence before each chunk (6 ms; 20 ms with bit 4).
TRICKLED_6MS, TRICKLED_20MS = 8, 8 | 16


def trickled_reply(registers, chunk: int, gap=TRICKLED_6MS, how=0, after=b"") -> bytes:
    out = bytes([1 | gap, how])
    for value in registers:
        out += bytes([value >> 8, value & 0xFF])
    return out + after + bytes([chunk])


def raw(data: bytes, gap=0) -> bytes:
    return bytes([2 | gap, len(data)]) + data


write("master_stream_fuzz", "trailing_bytes_then_next_request",
      bytes([0]) + request(7, 4) +
      spoiled_reply(3, [1, 2, 3, 4], 0, after=bytes([3, 0xAA, 0xBB, 0xCC, 0xDD])) +
      raw(b"\xEE\xFF") + request(366, 44) + valid_reply(BLOCK_366, 5) +
      raw(b"\x00") + TICK_LATE + request(7, 4) + valid_reply([1, 2, 3, 4], 1))

write("master_stream_fuzz", "trailing_bytes_then_silence",
      bytes([0]) + request(7, 4) + spoiled_reply(3, [1, 2, 3, 4], 3, after=bytes([7]) + bytes(8)) +
      raw(b"\x01\x03", TRICKLED_6MS) + TICK_LATE + request(7, 4) + TICK_LATE +
      valid_reply([1, 2, 3, 4], 0))

write("master_stream_fuzz", "trickled_replies",
      bytes([0]) + request(366, 44) + trickled_reply(BLOCK_366, 1) +
      request(7, 4) + trickled_reply([1, 2, 3, 4], 1, TRICKLED_20MS) +
      request(4096, 2) + trickled_reply([0, 10], 3, TRICKLED_20MS, how=3, after=bytes([2, 1, 2, 3])) +
      raw(b"\x01", TRICKLED_6MS) + TICK_LATE)

write("master_stream_fuzz", "noise_then_trickled_reply",
      bytes([0]) + request(7, 4) + raw(b"\x55\x66\x77", TRICKLED_6MS) +
      trickled_reply([1, 2, 3, 4], 2) + bytes([6, 0, 7, 4]) + request(7, 4) +
      raw(b"\x01", TRICKLED_20MS) + trickled_reply([5, 6, 7, 8], 4, TRICKLED_20MS))

write("master_stream_fuzz", "late_reply_dropped",
      bytes([0]) + request(7, 4) + TICK_LATE + request(366, 44) + TICK_LATE +
      spoiled_reply(2, [1, 2, 3, 4], 0, before=bytes([4])) + valid_reply(BLOCK_366, 0) +
      request(7, 4) + TICK_LATE + request(7, 2) + TICK_LATE +
      spoiled_reply(2, [1, 2, 3, 4], 1, before=bytes([4])) + valid_reply([9, 9], 1))

write("master_stream_fuzz", "refused_requests_and_line",
      bytes([0]) + REFUSE_TOGGLE + request(7, 4) + TICK_LATE + REFUSE_TOGGLE +
      request(7, 0) + request(0xFFFF, 2) + request(7, 127) + request(4192, 2) +
      valid_reply([0x1234, 0x5678], 0))

# --- inspect_read_response_fuzz: slave, count (2 bytes), reply bytes ---------
def inspect_seed(slave: int, count: int, data: bytes) -> bytes:
    return bytes([slave, count >> 8, count & 0xFF]) + data


write("inspect_read_response_fuzz", "valid_44", inspect_seed(1, 44, reply(1, BLOCK_366)))
write("inspect_read_response_fuzz", "valid_4_with_trailing",
      inspect_seed(1, 4, reply(1, [1, 2, 3, 4]) + b"\x01\x03"))
write("inspect_read_response_fuzz", "exception", inspect_seed(7, 2, with_crc(bytes([7, 0x83, 2]))))
write("inspect_read_response_fuzz", "crc_fault",
      inspect_seed(1, 2, reply(1, [0, 10])[:-1] + b"\x00"))
write("inspect_read_response_fuzz", "wrong_slave", inspect_seed(2, 2, reply(1, [0, 10])))
write("inspect_read_response_fuzz", "bad_length", inspect_seed(1, 4, reply(1, [0, 10])))
write("inspect_read_response_fuzz", "unfinished", inspect_seed(1, 44, reply(1, BLOCK_366)[:50]))

# --- frame_splitter_fuzz: chunks of gap (ms), length, bytes --------------------
def chunk(gap_ms: int, data: bytes) -> bytes:
    return bytes([gap_ms, len(data)]) + data


def read_request(slave: int, first: int, count: int) -> bytes:
    return with_crc(bytes([slave, 0x03, first >> 8, first & 0xFF, count >> 8, count & 0xFF]))


write("frame_splitter_fuzz", "round_answered",
      chunk(0, read_request(1, 7, 4)) + chunk(5, reply(1, [1, 2, 3, 4])) +
      chunk(20, read_request(1, 366, 44)) + chunk(5, reply(1, BLOCK_366)))
write("frame_splitter_fuzz", "dead_and_exception",
      chunk(0, read_request(2, 7, 4)) + chunk(150, read_request(3, 7, 4)) +
      chunk(5, with_crc(bytes([3, 0x83, 2]))))
write("frame_splitter_fuzz", "burst_of_two_frames",
      chunk(0, read_request(1, 4096, 2) + reply(1, [5, 6]) + read_request(1, 4144, 2)) +
      chunk(2, reply(1, [7, 8])[:3]) + chunk(16, reply(1, [7, 8])[3:]))
write("frame_splitter_fuzz", "writes_and_noise",
      chunk(0, with_crc(bytes([1, 6, 0, 100, 0, 42]))) + chunk(5, with_crc(bytes([1, 6, 0, 100, 0, 42]))) +
      chunk(20, bytes([0x55, 0x03, 0x99])) +
      chunk(0, with_crc(bytes([1, 0x10, 0, 200, 0, 1, 2, 0, 9]))) +
      chunk(5, with_crc(bytes([1, 0x10, 0, 200, 0, 1]))) + chunk(30, reply(1, [1, 2])[:-1] + b"\x00"))

# --- settings_fuzz: flags, JSON, NUL, rule file -------------------------------
INI, YAML, FOLDER_IN_ITS_PLACE = 1, 2, 3
TOP, UNICOM, TELECOM, MOBILE = 0, 4, 8, 12
BY_TYPE, ID_12, ROUND = 16, 32, 128


def settings_seed(flags: int, settings: str, rules: bytes = b"") -> bytes:
    text = (EXAMPLES / "settings" / settings).read_bytes()
    return bytes([flags]) + text + b"\0" + rules


unicom_ini = (EXAMPLES / "ini" / "unicom" / "pmx4410tq.ini").read_bytes()
telecom_ini = (EXAMPLES / "ini" / "telecom" / "pmx4410tq.ini").read_bytes()
mobile_yaml = (EXAMPLES / "ini" / "mobile" / "pmx4410tq.yaml").read_bytes()

write("settings_fuzz", "mode1_unicom_ini",
      settings_seed(INI | UNICOM | BY_TYPE | ROUND, "mode1.json", unicom_ini))
write("settings_fuzz", "mode1_top_ini_by_data_id",
      settings_seed(INI | TOP | ID_12 | ROUND, "mode1.json", unicom_ini))
write("settings_fuzz", "mode2_telecom_ini",
      settings_seed(INI | TELECOM | BY_TYPE | ROUND, "mode2.json", telecom_ini))
write("settings_fuzz", "mode3_mobile_yaml",
      settings_seed(YAML | MOBILE | BY_TYPE | ROUND, "mode3.json", mobile_yaml))
write("settings_fuzz", "mode5_no_rule_file", settings_seed(ROUND, "mode5.json"))
write("settings_fuzz", "mode1_rule_file_unreadable",
      settings_seed(FOLDER_IN_ITS_PLACE | UNICOM | BY_TYPE, "mode1.json"))
write("settings_fuzz", "yaml_rule_file_nested_deep",
      bytes([YAML | MOBILE | BY_TYPE | ROUND]) + b'{"appSetting": {"b_mode": 3}}\0' +
      b"ALARM: " + b"[" * 2500)

# --- round_fuzz: settings byte, CT ratio, host tables, operations -------------
def round_words(volts=2300000, amps=50000) -> bytes:
    words = [1, 2, 3, 4]
    for value in [volts] * 3 + [amps] * 3 + list(range(12)):
        words += [value >> 16, value & 0xFFFF]
    words += list(range(8)) + [0, 10, 0, 20, 0, 30]
    return b"".join(bytes([w >> 8, w & 0xFF]) for w in words)


def host_entry(id_index: int, level: int, value_bits: int) -> bytes:
    return bytes([id_index, level]) + value_bits.to_bytes(4, "big")


def round_seed(flags: int, ct: int, entries, ops: bytes) -> bytes:
    return (bytes([flags]) + ct.to_bytes(4, "big", signed=True) + bytes([len(entries)]) +
            b"".join(entries) + ops)


WHOLE, BROKEN, QUERY, CACHE = 0, 1, 2, 3
BYTEWISE, HALVES = 4, 8
MODE1_TABLES = [host_entry(0, 1, 0x435C0000), host_entry(6, 2, 0x7FC00000),  # 220.0, NaN
                host_entry(1, 1, 0x7F800000), host_entry(7, 1, 0xFF800000)]  # +inf, -inf
write("round_fuzz", "mode1_whole_then_query",
      round_seed(1, 0, MODE1_TABLES,
                 bytes([WHOLE]) + round_words() + bytes([QUERY, 0, QUERY, 5])))
write("round_fuzz", "mode3_timeouts_and_cache",
      round_seed(3 | 8, 7, [],
                 bytes([BROKEN | HALVES]) + round_words() + bytes([4, 4]) +
                 bytes([CACHE, 119]) + bytes(range(119)) + bytes([CACHE, 12]) + bytes(12) +
                 bytes([WHOLE]) + round_words(2600000)))
write("round_fuzz", "mode2_ct_40_bytewise_then_broken_crc",
      round_seed(2 | 128, 39, MODE1_TABLES,
                 bytes([WHOLE | BYTEWISE]) + round_words(1000000) +
                 bytes([BROKEN]) + round_words() + bytes([1, 0, QUERY, 1])))
write("round_fuzz", "mode5_ct_out_of_range_given",
      round_seed(5 | 64, 40000, [], bytes([WHOLE]) + round_words()))

# --- scenario_fuzz: the meter's address, then the scenario ---------------------
for scenario in sorted((EXAMPLES / "scenarios").glob("*.json")):
    write("scenario_fuzz", scenario.stem, bytes([0]) + scenario.read_bytes())
write("scenario_fuzz", "nul_then_trailing_text", bytes([0]) + b'{"rounds": [{}]}\0junk')

# --- bench_host_input_fuzz: the reader, then its input -------------------------
SETTINGS, TABLES, HISTORY, EVENT = 0, 1, 2, 3
for settings in sorted((EXAMPLES / "settings").glob("*.json")):
    write("bench_host_input_fuzz", "settings_" + settings.stem,
          bytes([SETTINGS]) + settings.read_bytes())
for tables in sorted((EXAMPLES / "host_tables").glob("*.json")):
    write("bench_host_input_fuzz", "tables_" + tables.stem, bytes([TABLES]) + tables.read_bytes())
write("bench_host_input_fuzz", "settings_nul_then_trailing",
      bytes([SETTINGS]) + b'{"appSetting": {}}\0{"more": 1}')
write("bench_host_input_fuzz", "event_bad_utf8_and_nan",
      bytes([EVENT, 0]) + b"caption\0\xff\xfe\xc0\xafA\xed\xa0\x80\0" +
      bytes([1]) + b"value\0" + bytes([0x7F, 0xF8, 0, 0, 0, 0, 0, 0]) +
      bytes([1]) + b"inf\0" + bytes([0x7F, 0xF0, 0, 0, 0, 0, 0, 0]))


def history_database() -> bytes:
    import os
    import sqlite3
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "history.db")
        db = sqlite3.connect(path)
        db.executescript(
            "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, round_time TEXT, "
            "host_time TEXT NOT NULL, data_id INTEGER NOT NULL, record BLOB NOT NULL);"
            "PRAGMA user_version = 1;")
        db.execute("INSERT INTO history (round_time, host_time, data_id, record) "
                   "VALUES ('2026-01-01 00:00:00', '2026-01-01 00:00:01', 1, ?)",
                   (bytes(119),))
        db.commit()
        db.close()
        return Path(path).read_bytes()


write("bench_host_input_fuzz", "history_one_row", bytes([HISTORY]) + history_database())
write("bench_host_input_fuzz", "tables_long_key_with_control_characters",
      bytes([TABLES]) + b'{"alarm_values": {"\\u0001' + b"k" * 80 + b'\n": 1}}')
write("scenario_fuzz", "key_with_line_break", bytes([0]) + b'{"rounds": [{"U\\na": 1}]}')
