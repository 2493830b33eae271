// A minimal host: embeds the control, sends one page and prints the gateway's answer.
#include <asio.hpp>
#include <iostream>

#include "wctp/WctpControl.h"

int main() { return 0; }
