// liblorvenic.so, which the library loads as "lorvenic.dll": it exports nothing. What counts is
// where its file lies, since the product's configuration file "Ombrisk.ini" lies beside it.
