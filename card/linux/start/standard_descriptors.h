// Standard input, output and error, made sure of before the program opens anything. A program
// started with one of them closed would otherwise be handed that number for the next file it
// opens: the card's lock, or /dev/port, would become "standard output", and the report (or a
// warning on standard error) would be written into the machine's ports.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. False when one is still
// missing (/dev/null cannot be opened): the program must not go on, since nothing it opens
// after could be told from its standard streams.
bool OpenMissingStandardDescriptors();
