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
