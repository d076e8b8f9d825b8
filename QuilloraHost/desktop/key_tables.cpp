#include "desktop/key_tables.h"

#include <QHash>

namespace KeyTables {

std::optional<uint16_t> namedKey(const QString& name) {
  static const QHash<QString, uint16_t> table = {
      {"tab", 48},   {"enter", 36},  {"return", 36}, {"backspace", 51}, {"space", 49},  {"esc", 53},
      {"escape", 53}, {"grave", 50}, {"fdel", 117},  {"left", 123},     {"right", 124}, {"down", 125},
      {"up", 126},   {"home", 115},  {"end", 119},   {"f1", 122},       {"f2", 120},    {"f3", 99},
      {"f4", 118},   {"f5", 96},     {"f6", 97},     {"f7", 98},        {"f8", 100},    {"f9", 101},
      {"f10", 109},  {"f11", 103},   {"f12", 111},   {"kp0", 82},       {"kp1", 83},    {"kp2", 84},
      {"kp3", 85},   {"kp4", 86},    {"kp5", 87},    {"kp6", 88},       {"kp7", 89},    {"kp8", 91},
      {"kp9", 92},   {"kpdot", 65},  {"kpmul", 67},  {"kpplus", 69},    {"kpdiv", 75},  {"kpenter", 76},
      {"kpminus", 78},
  };
  auto it = table.constFind(name);
  if (it == table.constEnd()) return std::nullopt;
  return *it;
}

std::optional<int32_t> consumerKey(const QString& usage) {
  static const QHash<QString, int32_t> table = {
      {"playpause", 16}, {"next", 17},    {"prev", 18},       {"mute", 7}, {"volup", 0},
      {"voldown", 1},    {"brightup", 2}, {"brightdown", 3}, {"ffwd", 19}, {"rewind", 20},
  };
  auto it = table.constFind(usage);
  if (it == table.constEnd()) return std::nullopt;
  return *it;
}

std::optional<CharKey> charKey(const QString& character) {
  static const QHash<QString, CharKey> table = [] {
    QHash<QString, CharKey> t;
    struct Letter {
      char c;
      uint16_t code;
    };
    const Letter letters[] = {{'a', 0},  {'b', 11}, {'c', 8},  {'d', 2},  {'e', 14}, {'f', 3},  {'g', 5},
                              {'h', 4},  {'i', 34}, {'j', 38}, {'k', 40}, {'l', 37}, {'m', 46}, {'n', 45},
                              {'o', 31}, {'p', 35}, {'q', 12}, {'r', 15}, {'s', 1},  {'t', 17}, {'u', 32},
                              {'v', 9},  {'w', 13}, {'x', 7},  {'y', 16}, {'z', 6}};
    for (const auto& l : letters) {
      t.insert(QString(QChar(l.c)), CharKey{l.code, false});
      t.insert(QString(QChar(l.c - 'a' + 'A')), CharKey{l.code, true});
    }
    struct Pair {
      uint16_t code;
      char plain, shifted;
    };
    const Pair pairs[] = {
        {18, '1', '!'}, {19, '2', '@'}, {20, '3', '#'}, {21, '4', '$'}, {23, '5', '%'}, {22, '6', '^'},
        {26, '7', '&'}, {28, '8', '*'}, {25, '9', '('}, {29, '0', ')'},
        {50, '`', '~'}, {27, '-', '_'}, {24, '=', '+'}, {33, '[', '{'}, {30, ']', '}'}, {42, '\\', '|'},
        {41, ';', ':'}, {39, '\'', '"'}, {43, ',', '<'}, {47, '.', '>'}, {44, '/', '?'},
    };
    for (const auto& p : pairs) {
      t.insert(QString(QChar(p.plain)), CharKey{p.code, false});
      t.insert(QString(QChar(p.shifted)), CharKey{p.code, true});
    }
    t.insert(QStringLiteral(" "), CharKey{49, false});
    return t;
  }();
  auto it = table.constFind(character);
  if (it == table.constEnd()) return std::nullopt;
  return *it;
}

}  // namespace KeyTables
