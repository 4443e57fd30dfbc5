// The unit that builds the precompiled header (lib/base/precompiled.hpp).
