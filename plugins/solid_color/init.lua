-- Every LED shows one colour.

local M = {}

local r, g, b = 255, 255, 255

-- "#RRGGBB" (the "#" may be left out) -> red, green, blue; nothing for any other text.
local function parse_color(text)
  if type(text) ~= "string" then return nil end
  local hex = text:match("^#?(%x%x%x%x%x%x)$")
  if not hex then return nil end
  return tonumber(hex:sub(1, 2), 16), tonumber(hex:sub(3, 4), 16), tonumber(hex:sub(5, 6), 16)
end

function M.on_params(params)
  local pr, pg, pb = parse_color(params.color)
  if pr then r, g, b = pr, pg, pb end
end

function M.on_tick(t, buffer, w, h)
  -- The method read once rather than per LED.
  local set, cr, cg, cb = buffer.set, r, g, b
  for i = 1, buffer:len() do
    set(buffer, i, cr, cg, cb)
  end
end

return M
