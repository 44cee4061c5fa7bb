#include "platform/InterfaceFont.h"

// Windows draws the interface in its own font and links the Chinese one to it itself.
void applyInterfaceFont() {}
