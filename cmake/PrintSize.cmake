# Prints the size of FILE after an image is linked.
file(SIZE "${FILE}" bytes)
message(STATUS "${FILE}: ${bytes} bytes")
