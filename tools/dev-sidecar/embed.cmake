# Writes INPUT as a byte array named k_dashboard_page into OUTPUT.
file(READ "${INPUT}" k_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," k_bytes "${k_hex}")
file(WRITE "${OUTPUT}" "// Generated from dashboard.html.\n#pragma once\nstatic const unsigned char k_dashboard_page[] = {${k_bytes}};\n")
