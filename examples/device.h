/* The device the examples look for: the product's device as the simulator plays it by default. */
#ifndef TULMEX_EXAMPLE_DEVICE_H
#define TULMEX_EXAMPLE_DEVICE_H

#define EXAMPLE_MATCH_TEXT "MDL:TX-300" /* looked for in the IEEE 1284 device ID */
#define EXAMPLE_VENDOR_ID 0x7A11
#define EXAMPLE_PRODUCT_ID 0x0300

#endif
