#include "work/script_helpers.h"

namespace corvik::work::scripts {

const std::string& withMembersLua() {
  // A byte walk over the text: only quotes, backslashes inside strings, brackets and commas at the
  // top level matter. Member names are compared as stored, which is how the writer emits them.
  static const std::string s = R"lua(
local function withMembers(text, updates)
  local kept = {}
  local depth, inStr, esc = 0, false, false
  local startAt, key, keyStart = nil, nil, nil
  local function close(i)
    if startAt then
      local skip = false
      for _, u in ipairs(updates) do
        if key == u[1] then skip = true end
      end
      if not skip then kept[#kept + 1] = string.sub(text, startAt, i - 1) end
    end
    startAt, key, keyStart = nil, nil, nil
  end
  for i = 1, #text do
    local c = string.byte(text, i)
    if inStr then
      if esc then esc = false
      elseif c == 92 then esc = true
      elseif c == 34 then
        inStr = false
        if depth == 1 and keyStart and not key then key = string.sub(text, keyStart + 1, i - 1) end
      end
    elseif c == 34 then
      inStr = true
      if depth == 1 and not startAt then startAt = i; keyStart = i end
    elseif c == 123 or c == 91 then depth = depth + 1
    elseif c == 125 or c == 93 then
      if depth == 1 then close(i) end
      depth = depth - 1
    elseif c == 44 and depth == 1 then close(i)
    end
  end
  for _, u in ipairs(updates) do
    if u[2] ~= nil then kept[#kept + 1] = '"' .. u[1] .. '":' .. u[2] end
  end
  return '{' .. table.concat(kept, ',') .. '}'
end
)lua";
  return s;
}

}  // namespace corvik::work::scripts
