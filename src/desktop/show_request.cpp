/*
 * Both directions run the token through the same check, so a line built here parses back to the
 * token it carries. They differ on an unfit one: the sender leaves it out, while the reader
 * refuses the whole line.
 */
#include "desktop/show_request_channel.h"

#include <algorithm>

namespace korvane {

namespace {

const QByteArray request_word = QByteArrayLiteral("deiconify");

} // namespace

bool is_activation_token(const QByteArray& token)
{
    return !token.isEmpty() && token.size() <= max_activation_token_bytes
           && std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

QByteArray show_request_line(const QByteArray& activation_token)
{
    if (!is_activation_token(activation_token))
        return request_word + '\n';
    return request_word + ' ' + activation_token + '\n';
}

std::optional<QByteArray> parse_show_request(const QByteArray& line)
{
    if (!line.endsWith('\n'))
        return std::nullopt;
    const QByteArray content = line.chopped(1);
    if (content == request_word)
        return QByteArray();
    // The space is part of the match, so "deiconifyx" is refused here; "deiconify " passes with an
    // empty token, which the check below refuses.
    if (!content.startsWith(request_word + ' '))
        return std::nullopt;
    const QByteArray token = content.mid(request_word.size() + 1);
    if (!is_activation_token(token))
        return std::nullopt;
    return token;
}

} // namespace korvane
