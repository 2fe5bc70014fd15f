#pragma once

// A one-digit switch from the environment.

// The digit when the variable holds exactly one character from "0" to "7"; else defaultValue.
int readEnvDigit(const char* name, int defaultValue);
