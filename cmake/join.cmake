# cmake -DBASE=a -DPAGE=b -DOUT=c -P join.cmake: writes a, then b, to c.
file(READ "${BASE}" base)
file(READ "${PAGE}" page)
file(WRITE "${OUT}" "${base}${page}")
