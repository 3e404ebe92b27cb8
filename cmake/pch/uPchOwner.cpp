// The translation unit that builds a target's precompiled header: CMake
// builds one only for a target with a source of its own.
