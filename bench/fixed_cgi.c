/* The process-spawn limit of the CGI benchmark: a CGI program that does no
 * work but print a fixed page of about the size of vorngate's answer to one
 * point query. */
#include <stdio.h>

int main(void) {
  fputs(
      "Content-type: text/html\r\n\r\n"
      "<table><tr><th>v</th></tr>\n<tr><td>val-0123456789abcdef</td></tr>\n</table>\n"
      "\r\n:OK\r\n ",
      stdout);
  return 0;
}
