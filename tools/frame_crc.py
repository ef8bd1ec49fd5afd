"""CRC-16/CCITT-FALSE of command frames, written apart from the program's own
so that the stand-in ESP32 (esp32_monitor.py) and the test peers
(tests/peers, which import it from here) check it independently."""


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc
