# Writes IN as a C++ byte array SYM (plus SYM_size) into OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE ${OUT} "extern \"C\" const unsigned char ${SYM}[] = {\n${body}0x00};\nextern \"C\" const unsigned long ${SYM}_size = ${size};\n")
