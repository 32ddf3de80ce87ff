#pragma once
// Lua that a plugin may run and Core must still stop: shared by the black-box tests of effects and
// extensions.

namespace blackbox {

// Defines `deep(n)`: recurses n calls deep, then under a chain of 180 nested pcalls each looping
// on its inner call, and loops at the bottom after printing "deep at the bottom".
inline constexpr const char* kDeepLoopingRecursion = R"(local function chain(k)
  if k == 0 then
    print("deep at the bottom")
    while true do end
  end
  while true do pcall(chain, k - 1) end
end
local function deep(n)
  if n == 0 then return chain(180) end
  return 1 + deep(n - 1)
end
)";

}  // namespace blackbox
